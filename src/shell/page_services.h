// What a page may ask of the shell besides the command table: file dialogs, the opener, its own
// window, and an event to one other window. Kept apart from the commands on purpose: these act
// on the asking page's window, and an unknown command name must still fail as one.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "shell/dialogs.h"

class QWebEngineView;
class QWidget;

namespace parloom::shell {

class IpcBridge;

// The address the opener may hand to the browser: an absolute https URL with a host.
std::expected<QUrl, std::string> https_address(const QString& text);

// Shows each of `urls` (https addresses, local folders) outside Parloom, in order: on Linux through
// the desktop's opener as our runner starts it, off the UI thread, so that it inherits none of the
// web engine's descriptors; on macOS through Qt. `done` hears, on any thread, the index
// of the first that could not be shown, or nothing.
void open_outside(const QList<QUrl>& urls, std::function<void(std::optional<qsizetype> failed)> done);

// Whether the web engine may give the page in window `label`, at `origin`, one device or
// privilege. Only the meeting page records, and only the microphone; everything else is refused.
bool grants_feature(const QString& label, const QUrl& origin, QWebEnginePage::Feature feature);

class PageServices final : public QObject {
  Q_OBJECT
 public:
  using Reply = std::function<void(const core::ipc::Answer&)>;

  PageServices(QWebEnginePage* page, core::AppHandle& app, QObject* parent);

  // Answers exactly once through `reply`; a dialog answers when the user closes it.
  void call(const std::string& name, const std::string& args_json, Reply reply);

 private:
  QWidget* window() const;
  void open_dialog(FileDialogKind kind, const QString& default_name, Reply reply);

  void pick_files(const core::ipc::Args& args, Reply& reply);
  void pick_folder(const core::ipc::Args& args, Reply& reply);
  void pick_save_path(const core::ipc::Args& args, Reply& reply);
  // Shows `urls` outside and answers on the UI thread; `failure` names what could not be shown.
  void show_outside(const QList<QUrl>& urls, std::string failure, Reply reply);
  void open_url(const core::ipc::Args& args, Reply& reply);
  void reveal(const core::ipc::Args& args, Reply& reply);
  void close_window(const core::ipc::Args& args, Reply& reply);
  void hide_window(const core::ipc::Args& args, Reply& reply);
  void emit_to(const core::ipc::Args& args, Reply& reply);
  void check_for_update(const core::ipc::Args& args, Reply& reply);
  void download_and_install(const core::ipc::Args& args, Reply& reply);
  void relaunch(const core::ipc::Args& args, Reply& reply);

  QWebEnginePage* page_;
  core::AppHandle& app_;
};

// Hands native file drops on the page's view to the page as "parloom://file-drop" events.
void watch_file_drops(QWebEngineView* view, IpcBridge* bridge);

}  // namespace parloom::shell
