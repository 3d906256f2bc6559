// An AppHandle that records what is asked of it, for tests without a display. Work posted to the
// UI thread waits in a queue until the test runs it, so tests decide when "the UI thread" runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

#include "core/app_handle.h"

namespace parloom::core {

class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string target;  // "" for every window
    std::string name;
    nlohmann::json payload;
  };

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
  void set_resource_dir(std::filesystem::path dir);

  // Runs the queued UI work, including work queued while it runs; the number of items run.
  std::size_t run_ui_queue();
  // Blocks until UI work is queued or the timeout passes; true when some is queued.
  bool wait_for_ui_work(std::chrono::milliseconds timeout);

  std::vector<Event> events() const;
  std::vector<std::string> window_calls() const;  // "show main", "hide quicknote", ...
  std::optional<int> exit_code() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> ui_queue_;
  std::vector<Event> events_;
  std::vector<std::string> window_calls_;
  std::set<std::string, std::less<>> open_windows_;
  std::optional<int> exit_code_;
  std::filesystem::path resource_dir_ = "/nonexistent/parloom-resources";
};

}  // namespace parloom::core
