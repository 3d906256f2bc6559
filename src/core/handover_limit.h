// Bounds what one thread hands another that has not been taken yet: a thread that hands over
// more waits until the taker catches up, so a producer that never stops (an engine writing
// without end) is held back instead of growing a queue without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace parloom::core {

class HandoverLimit {
 public:
  explicit HandoverLimit(std::size_t limit) : limit_(limit) {}

  // Held by what was handed over: the piece counts as taken once its last holder lets it go.
  class Token {
   public:
    explicit Token(HandoverLimit& limit) : limit_(limit) {}
    ~Token() { limit_.taken(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    HandoverLimit& limit_;
  };

  // One more piece handed over. Waits first while `limit` pieces are untaken, unless `wait` is
  // false (the taker's own thread, which would wait for itself) or the limit was lifted.
  std::shared_ptr<Token> hand_over(bool wait);

  // From now on nobody waits: the taker is gone.
  void lift();

  std::size_t untaken() const;

 private:
  void taken();

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t untaken_ = 0;
  bool lifted_ = false;
};

}  // namespace parloom::core
