// What the modules may ask of the desktop shell. The modules never touch windows or the UI
// thread directly: the Qt shell implements this interface, tests use a recording double (tests/support).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop.h"
#include "core/downloads.h"

namespace parloom::core {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window; a window that cannot take it is skipped. Callable from any
  // thread: events and window requests made by one thread reach the windows in that order.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // The same for a payload whose members go out in the order they were built.
  virtual void emit_all_ordered(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends an event to the window with this label only; nothing when it does not exist.
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
  // Runs `work` on the UI thread, after the current event; callable from any thread.
  virtual void run_on_ui(std::function<void()> work) = 0;
  virtual bool on_ui_thread() const = 0;
  // Runs `work` at once when called on the UI thread, else posts it there.
  void on_ui(std::function<void()> work) {
    if (on_ui_thread()) {
      work();
    } else {
      run_on_ui(std::move(work));
    }
  }

  // Windows by label; on the UI thread only. A request for a window that does not exist does
  // nothing; a build that fails (the event loop is ending) is dropped.
  virtual bool window_exists(std::string_view label) const = 0;
  virtual void build_window(const WindowSpec& window_spec) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;

  // Desktop services, set up once at start-up on the UI thread. A desktop without a tray host
  // has no tray icon; that is not an error.
  virtual std::expected<void, std::string> set_app_menu(const AppMenu& menu) = 0;
  virtual std::expected<void, std::string> set_tray(TrayIcon tray) = 0;
  // False when the combination cannot be had (another program holds it, or the desktop has no
  // global hotkeys). Pressed and released events go to the shell's one hotkey handler.
  virtual bool register_hotkey(const Hotkey& hotkey) = 0;
  // The parloom: links the application was started with; none when the link service has no
  // list to give.
  virtual std::optional<std::vector<std::string>> launch_links() = 0;
  // Links that arrive while the application runs, each request's links in their order.
  virtual void on_links(std::function<void(std::vector<std::string>)> handler) = 0;

  // The folder of the files the application ships with it (the bundle's resources).
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;

  // The transfers this application runs, whatever module started them; its exit hook stops them.
  Downloads& downloads() { return downloads_; }

 private:
  Downloads downloads_;
};

}  // namespace parloom::core
