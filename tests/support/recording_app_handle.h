// An AppHandle that records what is asked of it, for tests without a display. Work posted to the
// UI thread waits in a queue until the test runs it, so tests decide when "the UI thread" runs;
// the thread that created the handle counts as the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/app_handle.h"

namespace parloom::testing {

using core::AppHandle;
using core::AppMenu;
using core::Hotkey;
using core::TrayIcon;
using core::WindowSpec;

class RecordingAppHandle : public AppHandle {
 public:
  struct Event {
    std::string target;  // "" for every window
    std::string name;
    nlohmann::json payload;
    std::string text;  // the payload's JSON text as a page gets it, members in the order sent
  };

  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_all_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override;
  void run_on_ui(std::function<void()> work) override;
  bool on_ui_thread() const override;
  bool window_exists(std::string_view label) const override;
  void build_window(const WindowSpec& window_spec) override;
  void show_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void close_window(std::string_view label) override;
  std::expected<void, std::string> set_app_menu(const AppMenu& menu) override;
  std::expected<void, std::string> set_tray(TrayIcon tray) override;
  bool register_hotkey(const Hotkey& hotkey) override;
  std::optional<std::vector<std::string>> launch_links() override;
  void on_links(std::function<void(std::vector<std::string>)> handler) override;
  void exit(int code) override;
  std::filesystem::path resource_dir() const override;
  void set_resource_dir(std::filesystem::path dir);

  // Runs the queued UI work, including work queued while it runs; the number of items run.
  std::size_t run_ui_queue();
  // Blocks until UI work is queued or the timeout passes; true when some is queued.
  bool wait_for_ui_work(std::chrono::milliseconds timeout);

  // What the desktop answers: failures of the menus, combinations held by another program, the
  // links of the launch.
  void fail_app_menu(std::string error);
  void fail_tray(std::string error);
  void hold_hotkey(const Hotkey& hotkey);
  void set_launch_links(std::optional<std::vector<std::string>> links);

  std::vector<Event> events() const;
  // Waits until `count` capture sessions have sent their end ("session_done"); whether they did
  // within `timeout`. A session's reader uses the handle until that end has gone out, so a test
  // whose sessions are still finishing waits for it before the handle goes.
  bool wait_for_session_ends(std::size_t count, std::chrono::milliseconds timeout) const;
  // Every request in order: "build main", "show main", "unminimize main", "focus main",
  // "hide quicknote", "close overlay", "app-menu", "tray", "hotkey alt+N", "launch-links",
  // "subscribe-links", "emit files-received".
  std::vector<std::string> calls() const;
  std::vector<WindowSpec> built_windows() const;
  std::optional<AppMenu> app_menu() const;
  std::optional<TrayIcon> tray() const;
  std::vector<Hotkey> hotkeys() const;  // those registered successfully
  std::function<void(std::vector<std::string>)> links_handler() const;
  std::optional<int> exit_code() const;

 private:
  void record(std::string call);

  const std::thread::id ui_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> ui_queue_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
  std::vector<WindowSpec> built_;
  std::set<std::string, std::less<>> open_windows_;
  std::optional<std::string> app_menu_error_;
  std::optional<std::string> tray_error_;
  std::optional<AppMenu> app_menu_;
  std::optional<TrayIcon> tray_;
  std::vector<Hotkey> held_hotkeys_;
  std::vector<Hotkey> hotkeys_;
  std::optional<std::vector<std::string>> launch_links_;
  std::function<void(std::vector<std::string>)> links_handler_;
  std::optional<int> exit_code_;
  std::filesystem::path resource_dir_ = "/nonexistent/parloom-resources";
};

}  // namespace parloom::testing
