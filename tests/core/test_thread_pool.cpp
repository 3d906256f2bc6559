/*
 * Checks a worker pool through submit and shutdown alone: shutdown is given a wait and answers
 * whether the tasks ended within it. Latches hold the tasks at known points, so the tests need no
 * sleeps to get their timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "core/thread_pool.h"

namespace parloom::core {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, SlowTasksRunSideBySide) {
  // Each task waits for all the others: this only finishes if they run at the same time.
  constexpr int tasks = 8;
  ThreadPool pool(tasks);
  std::latch all_started(tasks);
  std::atomic<int> done{0};
  for (int i = 0; i < tasks; ++i) {
    pool.submit([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  EXPECT_TRUE(pool.shutdown(60s));
  EXPECT_EQ(done, tasks);
}

TEST(ThreadPool, ThrowingTaskDoesNotEndItsWorker) {
  ThreadPool pool(1);
  std::atomic<bool> ran{false};
  pool.submit([] { throw std::runtime_error("x"); });
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(pool.shutdown(60s));
  EXPECT_TRUE(ran);
}

TEST(ThreadPool, RefusesTasksAfterShutdownAndReportsStragglers) {
  ThreadPool pool(2);
  std::latch release(1);
  // Keeps one worker busy until count_down below, so the 20 ms run out and the first shutdown has
  // to answer false.
  pool.submit([&] { release.wait(); });
  EXPECT_FALSE(pool.shutdown(20ms));
  EXPECT_FALSE(pool.submit([] {}));
  release.count_down();
  EXPECT_TRUE(pool.shutdown(60s));
}

}  // namespace
}  // namespace parloom::core
