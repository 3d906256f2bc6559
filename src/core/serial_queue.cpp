/*
 * Tasks wait in a shared deque; a post that finds no drain active starts one, which runs them
 * unlocked until none is left.
 */
#include "core/serial_queue.h"

#include <system_error>
#include <thread>

namespace parloom::core {

void SerialQueue::drain(const std::shared_ptr<Shared>& shared) {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->tasks.empty()) {
        // Cleared under the lock that saw the deque empty, so a concurrent post cannot strand its
        // task.
        shared->running = false;
        return;
      }
      task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // One failed task must not stop the ones behind it.
    }
  }
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push_back(std::move(task));
    if (shared_->running) return;
    shared_->running = true;
  }
  try {
    std::thread([shared = shared_] { drain(shared); }).detach();
  } catch (const std::system_error&) {
    // Also runs whatever other threads post meanwhile, since `running` is already true.
    drain(shared_);
  }
}

}  // namespace parloom::core
