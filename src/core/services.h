// The owner of the application's long-lived background threads (schedulers, watchers). Each
// service runs on a thread of its own and sleeps through `Services::sleep_for`, which a stop
// request cuts short, so an idle service ends at once when the application goes. A service busy
// with a child that must not be killed (a database run, say) may outlive the wait; the owner
// then leaves it to end with the process instead of blocking on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace parloom::core {

class Services {
 public:
  using Body = std::function<void(std::stop_token)>;

  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Runs `body` on a new thread; it should return soon after its token asks it to stop. False
  // once stopping has begun.
  bool start(Body body);

  // Sleeps `duration`, or less when a stop is requested; true when the whole time passed.
  static bool sleep_for(std::stop_token token, std::chrono::milliseconds duration);

  // Asks every service to stop, then waits up to `grace` for them to end; true when all have.
  // Services still running afterwards are left to end with the process.
  bool stop(std::chrono::milliseconds grace);

  // Services whose body has not returned yet.
  std::size_t running() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
  bool stopping_ = false;
};

}  // namespace parloom::core
