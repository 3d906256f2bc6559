#include "core/thread_pool.h"

namespace parloom::core {

ThreadPool::ThreadPool(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() {
  if (!shutdown(std::chrono::milliseconds::max())) {
    // Unreachable: an unbounded grace waits for every worker.
  }
}

bool ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size() || workers_ >= max_workers_) {
    wake_.notify_one();
    return true;
  }
  ++workers_;
  lock.unlock();
  // Workers are detached: one still blocked at exit must not hold the process up.
  std::thread([this] { work(); }).detach();
  return true;
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    const bool has_work = wake_.wait_for(lock, idle_timeout_,
                                         [&] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (!has_work || queue_.empty()) break;  // idle for too long, or stopping with nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {  // NOLINT(bugprone-empty-catch): see submit()
    }
    lock.lock();
  }
  --workers_;
  idle_.notify_all();
}

bool ThreadPool::shutdown(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  const auto done = [&] { return workers_ == 0; };
  if (grace == std::chrono::milliseconds::max()) {
    idle_.wait(lock, done);
    return true;
  }
  return idle_.wait_for(lock, grace, done);
}

}  // namespace parloom::core
