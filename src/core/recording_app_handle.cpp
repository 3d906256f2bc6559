/*
 * Notes events, window calls and the exit code under one mutex instead of acting on them. The
 * readers return copies, so a caller can look through them while other threads go on recording. UI
 * work is queued by run_on_ui, can be awaited with wait_for_ui_work, and runs first in, first out
 * on the thread that calls run_ui_queue.
 */
#include "core/recording_app_handle.h"

namespace parloom::core {

void RecordingAppHandle::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({"", std::string(event), payload});
}

void RecordingAppHandle::emit_to(std::string_view label, std::string_view event,
                                 const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), payload});
}

void RecordingAppHandle::run_on_ui(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ui_queue_.push_back(std::move(work));
  }
  queued_.notify_all();
}

void RecordingAppHandle::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back("show " + std::string(label));
  open_windows_.emplace(label);
}

void RecordingAppHandle::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // open_windows_ is left alone: a hidden window still exists.
  window_calls_.push_back("hide " + std::string(label));
}

void RecordingAppHandle::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back("close " + std::string(label));
  // Closing a label that is not open is still recorded.
  if (auto it = open_windows_.find(label); it != open_windows_.end()) open_windows_.erase(it);
}

bool RecordingAppHandle::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return open_windows_.contains(label);
}

void RecordingAppHandle::exit(int code) {
  std::lock_guard lock(mutex_);
  // The process runs on; a later call replaces the code.
  exit_code_ = code;
}

std::filesystem::path RecordingAppHandle::resource_dir() const {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void RecordingAppHandle::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

std::size_t RecordingAppHandle::run_ui_queue() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (ui_queue_.empty()) return ran;
      work = std::move(ui_queue_.front());
      ui_queue_.pop_front();
    }
    // Called without the lock, since work may call back into this object and mutex_ cannot be
    // locked twice by one thread.
    work();
    ++ran;
  }
}

bool RecordingAppHandle::wait_for_ui_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // With work already queued this returns true at once; a spurious wakeup goes on waiting.
  return queued_.wait_for(lock, timeout, [&] { return !ui_queue_.empty(); });
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingAppHandle::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::optional<int> RecordingAppHandle::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace parloom::core
