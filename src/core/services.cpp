#include "core/services.h"

namespace parloom::core {

Services::Services() = default;

Services::~Services() {
  // Unbounded only for services that honour their token; the shell stops them with a grace
  // first, and what that left behind is not waited for again.
  bool stopped = false;
  {
    std::lock_guard threads_lock(threads_mutex_);
    stopped = stopping_;
  }
  if (!stopped) static_cast<void>(stop(std::chrono::milliseconds::max()));
}

bool Services::start(Body body) {
  std::lock_guard threads_lock(threads_mutex_);
  if (stopping_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->running;
  }
  // The thread holds the shared counter, not the owner, so one left behind at exit touches
  // nothing that has gone.
  threads_.emplace_back([shared = shared_, body = std::move(body)](std::stop_token token) {
    try {
      body(token);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a failing service must not end the process
    }
    std::lock_guard lock(shared->mutex);
    --shared->running;
    shared->ended.notify_all();
  });
  return true;
}

bool Services::sleep_for(std::stop_token token, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // No predicate can become true but the stop itself.
  wake.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

bool Services::stop(std::chrono::milliseconds grace) {
  std::lock_guard threads_lock(threads_mutex_);
  stopping_ = true;
  for (auto& thread : threads_) thread.request_stop();
  bool all_ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    const auto done = [&] { return shared_->running == 0; };
    if (grace == std::chrono::milliseconds::max()) {
      shared_->ended.wait(lock, done);
      all_ended = true;
    } else {
      all_ended = shared_->ended.wait_for(lock, grace, done);
    }
  }
  for (auto& thread : threads_) {
    if (all_ended) {
      thread.join();
    } else if (thread.joinable()) {
      thread.detach();
    }
  }
  threads_.clear();
  return all_ended;
}

std::size_t Services::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

}  // namespace parloom::core
