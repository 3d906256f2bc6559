#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "core/process.h"
#include "core/run_guard.h"
#include "support/processes.h"

namespace parloom::core {
namespace {

using parloom::testing::alive;

struct Started {
  pid_t child = 0;
  pid_t grandchild = 0;
};

// Whether the process and its group's other member have ended, waiting up to a minute.
bool ended(const Started& started) {
  for (int i = 0; i < 3000 && (alive(started.child) || alive(started.grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(started.child) && !alive(started.grandchild);
}

// Killed outright, Parloom runs no code of its own; what it started must still end as it should:
// at once when only Parloom would read its answer, at its time limit when it has one.
TEST(RunGuard, WhatParloomStartedEndsAsItShouldWhenParloomIsKilled) {
  auto parent = ChildProcess::spawn({.argv = {PARLOOM_GUARDED_PARENT, PARLOOM_GUARD_PROGRAM, PARLOOM_TEST_CHILD,
                                              std::to_string(testing::room_to_start.count() * 1000)},
                                     .stderr_stream = Stream::null});
  ASSERT_TRUE(parent) << parent.error().message;
  std::vector<Started> started;
  read_lines(parent->stdout_fd(), [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    Started one;
    fields >> one.child >> one.grandchild;
    started.push_back(one);
    return started.size() < 3;
  });
  ASSERT_EQ(started.size(), 3u);
  const auto& [ends_with_parent, keeps_limit, runs_on] = std::tie(started[0], started[1], started[2]);

  parent->kill_group();
  parent->wait();
  EXPECT_TRUE(ended(ends_with_parent));
  EXPECT_TRUE(ended(keeps_limit));
  EXPECT_TRUE(alive(runs_on.child));
  ::kill(-runs_on.child, SIGKILL);
  EXPECT_TRUE(ended(runs_on));
}

}  // namespace
}  // namespace parloom::core
