// A top-level window showing one page of the bundle, with its own bridge.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>

#include "app/lib.h"
#include "core/restarts.h"

class QWebEngineProfile;

namespace parloom::shell {

class IpcBridge;

// Keeps a page on app://localhost: any other navigation is refused, and a clicked https link
// opens in the user's browser instead.
class AppPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  // A page's confirmation (window.confirm) as the application's own dialog over its window.
  bool javaScriptConfirm(const QUrl& security_origin, const QString& message) override;
};

bool is_page_url(const QUrl& url);

class WebWindow final : public QWebEngineView {
  Q_OBJECT
 public:
  WebWindow(const lib::WindowConfig& config, QWebEngineProfile* profile,
            core::ipc::Dispatcher& dispatcher);

  const QString& label() const { return label_; }
  IpcBridge* bridge() const { return bridge_; }

 protected:
  // "main" and "meeting" only hide on close, so they keep their page state.
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_frame(const lib::WindowConfig& config);
  void render_process_ended();
  void load_again();
  // In place of the page: a plain message and a button that loads the page again.
  void show_page_ended();

  QString label_;
  IpcBridge* bridge_ = nullptr;
  core::Restarts render_restarts_{core::render_process_restarts};
  QWidget* page_ended_ = nullptr;
};

}  // namespace parloom::shell
