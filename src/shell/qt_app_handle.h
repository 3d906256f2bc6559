// The application handle of the running program: windows by label, events to their pages, work
// posted to the UI thread.
#pragma once

#include <QPointer>
#include <map>
#include <string>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "shell/web_window.h"

class QWebEngineProfile;

namespace parloom::shell {

class QtAppHandle final : public core::AppHandle {
 public:
  explicit QtAppHandle(QWebEngineProfile* profile) : profile_(profile) {}
  ~QtAppHandle() override { destroy_windows(); }
  QtAppHandle(const QtAppHandle&) = delete;
  QtAppHandle& operator=(const QtAppHandle&) = delete;

  // Windows go before the web profile does, which the engine requires.
  void destroy_windows();

  // The dispatcher exists only after the handle (it holds a reference to it).
  void set_dispatcher(core::ipc::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override;
  void run_on_ui(std::function<void()> work) override;
  void show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  bool window_exists(std::string_view label) const override;
  void exit(int code) override;
  std::filesystem::path resource_dir() const override;

 private:
  WebWindow* window(std::string_view label) const;
  WebWindow* create_window(std::string_view label);
  void deliver_on_ui(std::function<void()> delivery);

  QWebEngineProfile* profile_;
  core::ipc::Dispatcher* dispatcher_ = nullptr;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
};

}  // namespace parloom::shell
