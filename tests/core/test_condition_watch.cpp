#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "core/condition_watch.h"
#include "core/process.h"
#include "support/processes.h"

namespace parloom::core {
namespace {

using namespace std::chrono_literals;

// A condition that a test turns: no reason until it says one, and how often it was asked.
struct Switch {
  std::atomic<bool> end{false};
  std::atomic<int> asked{0};

  condition_watch::Condition condition() {
    return [this]() -> std::optional<std::string> {
      ++asked;
      if (!end) return std::nullopt;
      return std::string("Port 8766 ist von einem anderen Programm belegt");
    };
  }
};

ProcessSpec hanging_child(const std::shared_ptr<Switch>& state) {
  return {.argv = {PARLOOM_TEST_CHILD, "hang"}, .ends_when = state->condition()};
}

bool gone(pid_t pid) { return !parloom::testing::alive(pid); }

// A run may go on only while its condition gives no reason: while it gives none, the run goes on
// and is asked about every second; once it gives one, the run's whole group is ended within a few
// seconds, and the run fails with that reason.
TEST(ConditionWatch, ARunEndsWithItsGroupOnceItsConditionGivesAReason) {
  const auto state = std::make_shared<Switch>();
  std::optional<std::expected<RunResult, SpawnError>> result;
  std::thread runner([&] { result = run(hanging_child(state), {.time_limit = 120s}); });

  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(result.has_value()) << "nothing changes while the condition holds";
  EXPECT_GE(state->asked.load(), 2);
  const auto turned = std::chrono::steady_clock::now();
  state->end = true;
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - turned, 10s);

  ASSERT_TRUE(result && *result) << "started";
  const RunResult& ended = **result;
  EXPECT_EQ(ended.ended_for, "Port 8766 ist von einem anderen Programm belegt");
  EXPECT_FALSE(ended.success());
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.status.signal, SIGKILL);
  const pid_t grandchild = std::stoi(ended.out);
  for (int i = 0; i < 200 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild)) << "the group went with it";
}

// A run whose condition never gives a reason ends as it would without one; once no run is
// watched, nothing is asked any more.
TEST(ConditionWatch, ARunWhoseConditionHoldsRunsToItsEndAndThenNothingIsAsked) {
  const auto state = std::make_shared<Switch>();
  const auto result = run({.argv = {"/bin/sh", "-c", "sleep 2; echo done"}, .ends_when = state->condition()},
                          {.time_limit = 120s});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->out, "done\n");
  EXPECT_EQ(result->ended_for, std::nullopt);
  const int asked = state->asked.load();
  EXPECT_GE(asked, 1);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(state->asked.load(), asked);
}

// A child of its own owner's (a server, a session) tells why it was ended before it is reaped, so
// that its owner can say so, and after.
TEST(ConditionWatch, AChildSaysWhyItWasEndedBeforeAndAfterItIsReaped) {
  const auto state = std::make_shared<Switch>();
  auto spec = hanging_child(state);
  spec.stdout_stream = Stream::null;
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ended_for(), std::nullopt);
  state->end = true;
  ASSERT_TRUE(poll_until([&] { return child->has_ended(); }, std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(child->ended_for(), "Port 8766 ist von einem anderen Programm belegt");
  EXPECT_EQ(child->wait().signal, SIGKILL);
  EXPECT_EQ(child->ended_for(), "Port 8766 ist von einem anderen Programm belegt");
}

}  // namespace
}  // namespace parloom::core
