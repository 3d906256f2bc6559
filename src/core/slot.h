// A shared record that holds at most one value behind its own mutex: filled by one side, taken
// (and so emptied) by the other. The lock is held only for the replace or the take.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace parloom::core {

template <class T>
class Slot {
 public:
  void replace(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace parloom::core
