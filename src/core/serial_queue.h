// Work that must run off the UI thread but strictly one after the other, in the order it was
// posted. The queue's thread exists only while there is work; it is never joined, so a task that
// is still running at exit ends with the process.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace parloom::core {

class SerialQueue {
 public:
  // Runs `task` after every task posted before it. When no thread can be started the task runs
  // on the caller's thread.
  void post(std::function<void()> task);

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool running = false;
  };
  static void drain(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace parloom::core
