// What the modules may ask of the desktop shell. The modules never touch windows or the UI
// thread directly: the Qt shell implements this interface, tests use RecordingAppHandle.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace parloom::core {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window; a window that cannot take it is skipped.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Sends an event to the window with this label only; nothing when it does not exist.
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
  // Runs `work` on the UI thread, after the current event; callable from any thread.
  virtual void run_on_ui(std::function<void()> work) = 0;

  // Windows by label; show creates a missing window from its opener's description.
  virtual void show_window(std::string_view label) = 0;
  virtual void hide_window(std::string_view label) = 0;
  virtual void close_window(std::string_view label) = 0;
  virtual bool window_exists(std::string_view label) const = 0;

  // The folder of the files the application ships with it (the bundle's resources).
  virtual std::filesystem::path resource_dir() const = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace parloom::core
