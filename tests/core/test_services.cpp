/*
 * Starts lambdas as background services, then checks how they are counted, stopped or left behind.
 * The outcome is read from running() and from stop(), whose result tells whether all ended within
 * the grace. State shared with the lambdas is atomic, as both threads touch it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/services.h"

namespace parloom::core {
namespace {

using namespace std::chrono_literals;

TEST(Services, SleepingServicesEndAtOnceOnStop) {
  Services services;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    services.start([&](std::stop_token token) {
      while (Services::sleep_for(token, 1h)) ++woke;
    });
  }
  EXPECT_EQ(services.running(), 3u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(services.stop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // An interrupted sleep_for returns false, so the loops end without counting.
  EXPECT_EQ(woke, 0);
  EXPECT_EQ(services.running(), 0u);
  EXPECT_FALSE(services.start([](std::stop_token) {})) << "no new service once stopping";
}

TEST(Services, SleepRunsItsTimeWithoutAStop) {
  Services services;
  std::atomic<int> woke{0};
  services.start([&](std::stop_token token) {
    while (woke < 3 && Services::sleep_for(token, 10ms)) ++woke;
  });
  // Waits up to 200 × 10ms = 2s; stopping earlier could cut a sleep short and leave woke below 3.
  for (int i = 0; i < 200 && services.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(services.stop(1s));
}

TEST(Services, ABusyServiceIsLeftBehindAfterTheGrace) {
  // Shared ownership, because the left thread still reads the flag after the block ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    Services services;
    // Ignores its token, as a run that must not be killed does.
    services.start([release](std::stop_token) {
      while (!*release) std::this_thread::sleep_for(5ms);
    });
    services.start([](std::stop_token token) { Services::sleep_for(token, 1h); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(services.stop(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(services.running(), 1u);
  }
  // The owner is gone; the left thread ends on its own without touching it.
  *release = true;
  std::this_thread::sleep_for(50ms);
}

TEST(Services, AThrowingServiceCountsAsEnded) {
  Services services;
  // An exception leaving a thread's function would terminate the process, so it must be caught
  // before that.
  services.start([](std::stop_token) { throw std::runtime_error("kaputt"); });
  for (int i = 0; i < 200 && services.running() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(services.running(), 0u);
}

}  // namespace
}  // namespace parloom::core
