#include "core/handover_limit.h"

namespace parloom::core {

std::shared_ptr<HandoverLimit::Token> HandoverLimit::hand_over(bool wait) {
  {
    std::unique_lock lock(mutex_);
    if (wait) room_.wait(lock, [this] { return lifted_ || untaken_ < limit_; });
    ++untaken_;
  }
  return std::make_shared<Token>(*this);
}

void HandoverLimit::lift() {
  {
    std::lock_guard lock(mutex_);
    lifted_ = true;
  }
  room_.notify_all();
}

std::size_t HandoverLimit::untaken() const {
  std::lock_guard lock(mutex_);
  return untaken_;
}

void HandoverLimit::taken() {
  {
    std::lock_guard lock(mutex_);
    --untaken_;
  }
  room_.notify_all();
}

}  // namespace parloom::core
