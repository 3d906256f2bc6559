#include <gtest/gtest.h>

#include "core/restarts.h"

namespace parloom::core {
namespace {

using namespace std::chrono_literals;
using Clock = Restarts::Clock;

constexpr RestartPolicy policy{.first_pause = 1s, .tries = 4, .settled = 30s};

// Something that ends `lived` after each start, started again whenever it is to be: how many
// times it is started again, and the pauses before.
std::vector<std::chrono::milliseconds> restarts_of(Restarts& restarts, std::chrono::milliseconds lived,
                                                   int at_most = 100) {
  std::vector<std::chrono::milliseconds> pauses;
  auto now = Clock::time_point{} + 1h;
  restarts.started(now);
  for (int i = 0; i < at_most; ++i) {
    now += lived;
    const auto pause = restarts.ended(now);
    if (!pause) break;
    pauses.push_back(*pause);
    now += *pause;
    restarts.started(now);
  }
  return pauses;
}

TEST(Restarts, WhatEndsAtOnceIsStartedAgainAFewTimesWithLongerPauses) {
  Restarts restarts(policy);
  EXPECT_EQ(restarts_of(restarts, 10ms), (std::vector<std::chrono::milliseconds>{0s, 1s, 2s, 4s}));
}

TEST(Restarts, ARunThatLastedStartsTheCountAgain) {
  Restarts restarts(policy);
  EXPECT_EQ(restarts_of(restarts, 30s).size(), 100u);
}

TEST(Restarts, AskingAgainStartsTheCountAgain) {
  Restarts restarts(policy);
  ASSERT_EQ(restarts_of(restarts, 10ms).size(), 4u);
  restarts.reset();
  EXPECT_EQ(restarts_of(restarts, 10ms).size(), 4u);
}

// A render process that dies as soon as it is started is started again a bounded number of
// times, and not sooner than a pause that grows each time.
TEST(Restarts, ARenderProcessThatDiesAtOnceIsRestartedABoundedNumberOfTimes) {
  Restarts restarts(render_process_restarts);
  const auto pauses = restarts_of(restarts, 0ms);
  EXPECT_EQ(static_cast<int>(pauses.size()), render_process_restarts.tries);
  EXPECT_LE(pauses.size(), 10u);
  for (std::size_t i = 2; i < pauses.size(); ++i) EXPECT_GT(pauses[i], pauses[i - 1]);
}

}  // namespace
}  // namespace parloom::core
