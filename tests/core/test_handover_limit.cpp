/*
 * Checks the limit on pieces that are handed over but not yet taken. Each hand-over returns a
 * token that counts as untaken until it is destroyed. A caller passing true waits while the limit
 * is reached, one passing false goes through at once, and lifting the limit releases the waiters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/handover_limit.h"

namespace parloom::core {
namespace {

using namespace std::chrono_literals;

// Waits until `done` holds, for at most a minute; whether it did.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(HandoverLimit, AProducerWaitsWhileTheLimitIsUntakenAndGoesOnAsPiecesAreTaken) {
  HandoverLimit limit(3);
  std::vector<std::shared_ptr<HandoverLimit::Token>> queued;
  std::mutex queue_mutex;
  std::atomic<int> handed{0};
  std::jthread producer([&] {
    for (int i = 0; i < 5; ++i) {
      // Called outside the lock: a producer waiting here with queue_mutex held would keep the test
      // from dropping tokens.
      auto token = limit.hand_over(true);
      std::lock_guard lock(queue_mutex);
      queued.push_back(std::move(token));
      ++handed;
    }
  });
  ASSERT_TRUE(eventually([&] { return handed == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handed, 3) << "held back at the limit";

  // The taker's own thread never waits, even past the limit.
  auto own = limit.hand_over(false);
  EXPECT_EQ(limit.untaken(), 4u);
  own.reset();
  {
    std::lock_guard lock(queue_mutex);
    // Dropping own left 3 untaken; this makes it 2, which lets exactly one more piece in.
    queued.erase(queued.begin());  // one taken
  }
  ASSERT_TRUE(eventually([&] { return handed == 4; }));
  {
    std::lock_guard lock(queue_mutex);
    queued.clear();
  }
  ASSERT_TRUE(eventually([&] { return handed == 5; }));
  producer.join();
  EXPECT_EQ(limit.untaken(), 1u);
}

TEST(HandoverLimit, OnceLiftedNobodyWaits) {
  HandoverLimit limit(1);
  auto first = limit.hand_over(true);
  std::atomic<bool> through{false};
  std::jthread waiting([&] {
    auto second = limit.hand_over(true);
    through = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(through);
  limit.lift();
  EXPECT_TRUE(eventually([&] { return through.load(); }));
  // Once the thread has ended, second's token is gone too, so the count below is first and third.
  waiting.join();
  auto third = limit.hand_over(true);
  EXPECT_EQ(limit.untaken(), 2u);
}

}  // namespace
}  // namespace parloom::core
