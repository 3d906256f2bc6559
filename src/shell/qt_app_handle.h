// The application handle of the running program: windows by label, events to their pages, work
// posted to the UI thread, and the desktop services (tray, app menu, hotkeys, links).
#pragma once

#include <QPointer>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <string>

#include "core/app_handle.h"
#include "core/handover_limit.h"
#include "core/ipc.h"
#include "shell/web_window.h"

class QWebEngineProfile;

namespace parloom::shell {

class AppMenuView;
class GlobalHotkeys;
class TrayIconView;

class QtAppHandle final : public core::AppHandle {
 public:
  explicit QtAppHandle(QWebEngineProfile* profile);
  ~QtAppHandle() override;
  QtAppHandle(const QtAppHandle&) = delete;
  QtAppHandle& operator=(const QtAppHandle&) = delete;

  // Windows go before the web profile does, which the engine requires.
  void destroy_windows();
  // Once the event loop has ended: the windows and desktop services go, and from then on events
  // and work for the UI thread are dropped. Threads that still report (a session's reader, say)
  // reach a handle that is closed, never one that is gone, so the handle itself is kept to the
  // end of the process.
  void close();

  // The dispatcher exists only after the handle (it holds a reference to it).
  void set_dispatcher(core::ipc::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
  // The one receiver of every hotkey event, given before any hotkey is registered.
  void set_hotkey_handler(std::function<void(const core::Hotkey&, core::KeyState)> handler);
  // The links the application was started with.
  void set_launch_links(std::vector<std::string> links);
  // Links arriving while the application runs; callable from any thread. Links that come before
  // anyone subscribed wait for the subscription.
  void receive_links(std::vector<std::string> links);

  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_all_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override;
  void run_on_ui(std::function<void()> work) override;
  bool on_ui_thread() const override;
  bool window_exists(std::string_view label) const override;
  void build_window(const core::WindowSpec& window_spec) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  std::expected<void, std::string> set_app_menu(const core::AppMenu& menu) override;
  std::expected<void, std::string> set_tray(core::TrayIcon tray) override;
  bool register_hotkey(const core::Hotkey& hotkey) override;
  std::optional<std::vector<std::string>> launch_links() override;
  void on_links(std::function<void(std::vector<std::string>)> handler) override;
  void exit(int code) override;
  std::filesystem::path resource_dir() const override;

 private:
  WebWindow* window(std::string_view label) const;
  void emit_text_to_all(std::string_view event, const std::string& payload_text);
  // Posts the delivery of an event; a thread other than the UI thread waits while too many are
  // not yet taken by the pages, so an engine that floods its output waits on its pipe instead of
  // filling the event loop and the pages' queues, and both keep turning for the user.
  void post_event(std::function<void(const std::shared_ptr<const void>& hold)> deliver);

  // Held shared while work is posted to the event loop, exclusively to close the handle.
  std::shared_mutex gate_;
  bool closed_ = false;
  core::HandoverLimit queued_events_{256};
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  QWebEngineProfile* profile_;
  core::ipc::Dispatcher* dispatcher_ = nullptr;
  std::map<std::string, QPointer<WebWindow>, std::less<>> windows_;
  std::unique_ptr<AppMenuView> app_menu_;
  std::unique_ptr<TrayIconView> tray_;
  std::unique_ptr<GlobalHotkeys> hotkeys_;
  std::optional<std::vector<std::string>> launch_links_;
  std::function<void(std::vector<std::string>)> links_handler_;
};

}  // namespace parloom::shell
