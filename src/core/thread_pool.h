// The pool for blocking work: async commands and every wait for a child process, a download or
// the network. Workers are started on demand up to a bound and leave after a while without work,
// so an idle application keeps no busy threads and a burst of slow tasks does not queue behind
// one another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parloom::core {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_workers = 64,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; false once shutdown has begun. A task must not throw out of itself: an escaping
  // exception is caught and dropped so that it cannot end a worker.
  bool submit(std::function<void()> task);

  // Stops taking tasks and waits up to `grace` for the running ones; true when all have ended.
  // Tasks that still wait (on a child without a time limit, say) are left to end with the process.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_timeout_;
};

}  // namespace parloom::core
