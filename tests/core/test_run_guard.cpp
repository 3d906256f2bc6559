#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/files.h"
#include "core/process.h"
#include "core/run_guard.h"
#include "support/address_listener.h"
#include "support/loopback_socket.h"
#include "support/processes.h"

namespace parloom::core {
namespace {

using parloom::testing::alive;

struct Started {
  pid_t child = 0;
  pid_t grandchild = 0;  // 0: not known
};

// Whether the process has ended, waiting up to `wait` (a minute unless told).
bool ended(pid_t pid, std::chrono::milliseconds wait = std::chrono::minutes(1)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (alive(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}

// A stand-in for Parloom (tests/support/guarded_parent.cpp) and what it started; whatever a test
// leaves running is ended when it goes.
class GuardedParent {
 public:
  explicit GuardedParent(const std::string& guard) {
    auto spawned = ChildProcess::spawn({.argv = {PARLOOM_GUARDED_PARENT, guard, PARLOOM_TEST_CHILD,
                                                 std::to_string(testing::room_to_start.count() * 1000)},
                                        .stdin_stream = Stream::pipe,
                                        .stderr_stream = Stream::null});
    if (spawned) parent_.emplace(std::move(*spawned));
  }

  ~GuardedParent() {
    kill();
    for (const auto& one : started_) {
      if (one.child > 0 && alive(one.child)) ::kill(-one.child, SIGKILL);
      if (one.grandchild > 0 && alive(one.grandchild)) ::kill(one.grandchild, SIGKILL);
      if (one.child > 0) ended(one.child);
      if (one.grandchild > 0) ended(one.grandchild);
    }
  }

  bool running() const { return parent_.has_value(); }
  pid_t pid() const { return parent_ ? parent_->pid() : 0; }

  Started start(const std::string& kind) {
    std::istringstream fields(ask(kind));
    Started one;
    fields >> one.child >> one.grandchild;
    // A child its parent reaped may have given its number to another process by now.
    if (kind.starts_with("reaped") || kind.starts_with("detached")) started_.push_back({0, one.grandchild});
    else started_.push_back(one);
    return one;
  }

  bool still_running() { return parent_ && !parent_->has_ended(); }

  pid_t watcher() { return std::atoi(ask("watcher").c_str()); }

  // Killed outright, Parloom runs no code of its own.
  void kill() {
    if (!parent_) return;
    parent_->kill_group();
    parent_->wait();
    parent_.reset();
  }

 private:
  std::string ask(const std::string& word) {
    std::string answer;
    if (!parent_ || !parent_->write_stdin(word + "\n")) return answer;
    read_lines(parent_->stdout_fd(), [&](std::string_view line) {
      answer = line;
      return false;
    });
    return answer;
  }

  std::optional<ChildProcess> parent_;
  std::vector<Started> started_;
};

enum class Then { ends, lives };

struct Kind {
  std::string name;
  Then child;
  Then grandchild;
};

struct GuardCase {
  std::string name;
  std::string guard;
  std::vector<Kind> kinds;
};

// What Parloom started must end as it should when Parloom is killed: at once when only Parloom
// would read its answer, at its time limit when it has one (also where its leader ended first),
// never when it is the user's. A watcher that cannot show a process is still the one it was told
// of signals nothing; what ends with Parloom still does, without any watcher, by the parent-death
// signal, which reaches the child alone.
TEST(RunGuard, WhatParloomStartedEndsAsItShouldWhenParloomIsKilled) {
  const std::vector<GuardCase> cases{
      {"watched",
       PARLOOM_GUARD_PROGRAM,
       {{"ends", Then::ends, Then::ends},
        {"limit", Then::ends, Then::ends},
        {"leaves", Then::ends, Then::ends},
        {"runs_on", Then::lives, Then::lives},
        {"for_user", Then::lives, Then::lives}}},
      {"without pidfds",
       PARLOOM_GUARD_WITHOUT_PIDFDS,
       {{"ends", Then::ends, Then::lives}, {"limit", Then::lives, Then::lives}, {"leaves", Then::ends, Then::lives}}},
      {"without a watcher",
       "/nonexistent/parloom-guard",
       {{"ends", Then::ends, Then::lives}, {"limit", Then::lives, Then::lives}}},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    GuardedParent parent(one.guard);
    ASSERT_TRUE(parent.running());
    std::vector<Started> started;
    for (const auto& kind : one.kinds) started.push_back(parent.start(kind.name));
    const pid_t watcher = parent.watcher();
    parent.kill();
    for (std::size_t i = 0; i < started.size(); ++i) {
      SCOPED_TRACE(one.kinds[i].name);
      EXPECT_TRUE(one.kinds[i].child == Then::lives || ended(started[i].child));
      EXPECT_TRUE(one.kinds[i].grandchild == Then::lives || ended(started[i].grandchild));
    }
    // Once the watcher has gone, nothing ends what still runs.
    EXPECT_TRUE(watcher == 0 || ended(watcher));
    for (std::size_t i = 0; i < started.size(); ++i) {
      SCOPED_TRACE(one.kinds[i].name);
      EXPECT_TRUE(one.kinds[i].child == Then::ends || alive(started[i].child));
      EXPECT_TRUE(one.kinds[i].grandchild == Then::ends || started[i].grandchild == 0 ||
                  alive(started[i].grandchild));
    }
  }
}

// A run is followed to the end of its group, not of its leader: once Parloom has reaped the
// leader, what it left in its group is ended at the run's limit while Parloom runs, and with
// Parloom for a run that ends with it. The own waiter of a child nobody waits for ends it at the
// limit as well, also without any watcher.
TEST(RunGuard, WhatARunLeavesInItsGroupAfterItsLeaderWasReapedEndsAtItsLimitAndWithParloom) {
  struct Left {
    std::string kind;
    Then at_limit;
    Then with_parloom;
  };
  const std::vector<std::pair<std::string, std::vector<Left>>> cases{
      {PARLOOM_GUARD_PROGRAM,
       {{"reaped", Then::ends, Then::ends},
        {"reaped_ends_limit", Then::ends, Then::ends},
        {"detached", Then::ends, Then::ends},
        {"reaped_ends", Then::lives, Then::ends}}},
      {"/nonexistent/parloom-guard", {{"detached", Then::ends, Then::ends}}},
  };
  for (const auto& [guard, kinds] : cases) {
    SCOPED_TRACE(guard);
    GuardedParent parent(guard);
    ASSERT_TRUE(parent.running());
    std::vector<pid_t> left;
    for (const auto& kind : kinds) left.push_back(parent.start(kind.kind).grandchild);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kinds[i].kind);
      ASSERT_GT(left[i], 0);
      if (kinds[i].at_limit == Then::ends) {
        EXPECT_TRUE(ended(left[i]));
      }
    }
    // The limit has passed: the others were ended there, while Parloom still runs.
    ASSERT_TRUE(parent.still_running());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kinds[i].kind);
      if (kinds[i].at_limit == Then::lives) {
        EXPECT_TRUE(alive(left[i]));
      }
    }
    parent.kill();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      SCOPED_TRACE(kinds[i].kind);
      if (kinds[i].with_parloom == Then::ends) {
        EXPECT_TRUE(ended(left[i]));
      }
    }
  }
}

// A watcher that ends while Parloom runs is started again and told every child, also those it
// was told of before.
TEST(RunGuard, AWatcherKilledWhileParloomRunsIsStartedAgainAndToldEveryChild) {
  GuardedParent parent(PARLOOM_GUARD_PROGRAM);
  ASSERT_TRUE(parent.running());
  std::vector<Started> started{parent.start("ends"), parent.start("limit")};
  const pid_t first = parent.watcher();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(ended(first));
  started.push_back(parent.start("ends"));
  const pid_t second = parent.watcher();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  parent.kill();
  for (const auto& one : started) {
    EXPECT_TRUE(ended(one.child));
    EXPECT_TRUE(ended(one.grandchild));
  }
}

// Once the first watcher has ended, the one started after it, while the parent runs.
pid_t watcher_after(GuardedParent& parent, pid_t first) {
  for (int i = 0; i < 3000; ++i) {
    const pid_t now = parent.watcher();
    if (now > 0 && now != first) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A watcher started again is told, beside every child, what each run left in its group after
// Parloom reaped its leader: that is ended at the run's limit while Parloom runs, and with Parloom
// for a run that ends with it.
TEST(RunGuard, AWatcherStartedAgainEndsWhatAReapedRunLeftInItsGroup) {
  GuardedParent parent(PARLOOM_GUARD_PROGRAM);
  ASSERT_TRUE(parent.running());
  const pid_t at_limit = parent.start("reaped").grandchild;
  const pid_t with_parloom = parent.start("reaped_ends").grandchild;
  ASSERT_GT(at_limit, 0);
  ASSERT_GT(with_parloom, 0);
  const pid_t first = parent.watcher();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(ended(first));
  ASSERT_GT(watcher_after(parent, first), 0);

  EXPECT_TRUE(ended(at_limit));
  ASSERT_TRUE(parent.still_running());
  EXPECT_TRUE(alive(with_parloom));
  parent.kill();
  EXPECT_TRUE(ended(with_parloom));
}

// Who holds the port a run was given, once Parloom has gone: nobody, another program, or a server
// of ours that is still there for a while and then another program.
enum class PortThen { nobody, another, ours_then_another };

struct PortCase {
  std::string name;
  std::string kind;
  bool watcher_started_again;
  PortThen then;
};

// A run given the address of a server of ours outlives that server, which ends with Parloom, and
// once Parloom has gone another program may bind the port. The watcher ends the run's group within
// a few seconds once one does: a run that runs on or keeps a limit, what a run whose leader was
// reaped left in its group, and also when the watcher was started again. With nobody there, the
// run goes on to its own end; our own server, still listening for a moment as it ends, is not
// another program.
TEST(RunGuard, ARunGivenAPortOfOursEndsOnceAnotherProgramHoldsItAfterParloomsEnd) {
  using namespace std::chrono_literals;
  const std::vector<PortCase> cases{
      {"running on", "ported", false, PortThen::another},
      {"with a limit", "ported_limit", false, PortThen::another},
      {"reaped, what it left", "reaped_ported", false, PortThen::another},
      {"watcher started again", "ported", true, PortThen::another},
      {"watcher started again, reaped", "reaped_ported", true, PortThen::another},
      {"nobody on the port", "ported", false, PortThen::nobody},
      {"our server ending", "ported", false, PortThen::ours_then_another},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const std::uint16_t port = testing::free_loopback_port();
    ASSERT_GT(port, 0);
    GuardedParent parent(PARLOOM_GUARD_PROGRAM);
    ASSERT_TRUE(parent.running());
    pid_t server = 0;
    if (one.then == PortThen::ours_then_another) {
      server = parent.start("server " + std::to_string(port)).child;
      ASSERT_GT(server, 0);
    }
    const Started run = parent.start(one.kind + " " + std::to_string(port));
    // In every kind the grandchild is in the run's group; the child may have been reaped.
    ASSERT_GT(run.grandchild, 0);
    const pid_t child = one.kind.starts_with("reaped") ? 0 : run.child;
    pid_t watcher = parent.watcher();
    ASSERT_GT(watcher, 0);
    if (one.watcher_started_again) {
      ::kill(watcher, SIGKILL);
      ASSERT_TRUE(ended(watcher));
      watcher = watcher_after(parent, watcher);
      ASSERT_GT(watcher, 0);
    }
    parent.kill();
    if (server > 0) {
      EXPECT_TRUE(ended(server)) << "our server ends with Parloom";
    }
    // Several looks at the port go by while nobody else holds it.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(alive(run.grandchild));
    if (child > 0) {
      ASSERT_TRUE(alive(child));
    }
    if (one.then == PortThen::nobody) {
      ASSERT_GT(child, 0);
      ::kill(-child, SIGKILL);
      EXPECT_TRUE(ended(watcher)) << "the watcher follows the run to its end";
      continue;
    }
    const testing::AddressListener another(testing::loopback_reaching_forms[0], port);
    ASSERT_EQ(another.why_not(), "");
    EXPECT_TRUE(ended(run.grandchild, 10s));
    if (child > 0) {
      EXPECT_TRUE(ended(child, 10s));
    }
    EXPECT_TRUE(ended(watcher));
  }
}

// Whether `holder` holds a descriptor that shows the end of process `held`.
bool holds(pid_t holder, pid_t held) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(holder) + "/fdinfo", ec)) {
    std::string info;
    if (read_file(entry.path(), info) != ReadOutcome::ok) continue;
    if (info.find("\nPid:\t" + std::to_string(held) + "\n") != std::string::npos) return true;
  }
  return false;
}

bool holds_soon(pid_t holder, pid_t held) {
  for (int i = 0; i < 3000 && !holds(holder, held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return holds(holder, held);
}

// Only what is still in a run's group is the run's: a helper that left it, for a session of its
// own, after the watcher (and the own waiter of a child nobody waits for) took hold of it, is
// ended neither at the run's limit nor with Parloom.
TEST(RunGuard, AHelperThatLeftItsRunsGroupIsLeftAlone) {
  GuardedParent parent(PARLOOM_GUARD_PROGRAM);
  ASSERT_TRUE(parent.running());
  std::vector<pid_t> parted;
  pid_t watcher = 0;
  for (const char* kind : {"reaped_parts", "reaped_ends_parts", "detached_parts"}) {
    SCOPED_TRACE(kind);
    const pid_t helper = parent.start(kind).grandchild;
    ASSERT_GT(helper, 0);
    if (watcher == 0) watcher = parent.watcher();
    ASSERT_GT(watcher, 0);
    ASSERT_TRUE(holds_soon(watcher, helper));
    if (std::string_view(kind).starts_with("detached")) {
      ASSERT_TRUE(holds_soon(parent.pid(), helper));
    }
    ::kill(helper, SIGUSR1);
    for (int i = 0; i < 3000 && parloom::testing::proc_stat(helper)->group != helper; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(parloom::testing::proc_stat(helper)->group, helper);
    parted.push_back(helper);
  }
  // A run that stayed in its group, started last, ends at its limit after theirs.
  const pid_t stayed = parent.start("reaped").grandchild;
  ASSERT_TRUE(ended(stayed));
  for (const pid_t helper : parted) EXPECT_TRUE(alive(helper)) << helper;
  parent.kill();
  ASSERT_TRUE(ended(watcher));
  for (const pid_t helper : parted) EXPECT_TRUE(alive(helper)) << helper;
}

// What each descriptor of `pid` above its standard streams refers to, for those a program it
// starts would inherit: without close-on-exec.
std::map<int, std::string> inheritable_of(pid_t pid) {
  std::map<int, std::string> found;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    std::string info;
    if (fd <= 2 || read_file(entry.path(), info) != ReadOutcome::ok) continue;
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;
    const auto flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & O_CLOEXEC) != 0) continue;
    found[fd] = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  }
  return found;
}

// How many descriptors of `pid` refer to `what` (as /proc names it: "pipe:[N]").
int holders_of(pid_t pid, const std::filesystem::path& what) {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) == what) ++count;
  }
  return count;
}

// Every descriptor Parloom holds is close-on-exec, so a program started by a library that does
// not close what it inherits keeps none of them open. Above all not the watcher's pipe, which must
// close at Parloom's end for the watcher to see it go: Parloom holds its end, and the keeper a
// copy of it while the watcher runs.
TEST(RunGuard, NoDescriptorOfParloomIsLeftOpenInAProgramItStarts) {
  GuardedParent parent(PARLOOM_GUARD_PROGRAM);
  ASSERT_TRUE(parent.running());
  parent.start("ends");
  const pid_t watcher = parent.watcher();
  ASSERT_GT(watcher, 0);
  std::error_code ec;
  const auto pipe = std::filesystem::read_symlink("/proc/" + std::to_string(watcher) + "/fd/0", ec);
  ASSERT_FALSE(ec) << ec.message();
  for (int i = 0; i < 3000 && holders_of(parent.pid(), pipe) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(holders_of(parent.pid(), pipe), 2) << "the keeper holds no copy of the watcher's pipe";
  const auto inheritable = inheritable_of(parent.pid());
  std::string named;
  for (const auto& [fd, what] : inheritable) named += std::to_string(fd) + " " + what + "; ";
  EXPECT_TRUE(inheritable.empty()) << named;
}

// Without a watcher the user hears of it once, not at every child.
TEST(RunGuard, AMissingWatcherIsToldOnce) {
  int told = 0;
  run_guard::use_program("/nonexistent/parloom-guard", [&told] { ++told; });
  for (int i = 0; i < 2; ++i) {
    auto child = ChildProcess::spawn({.argv = {PARLOOM_TEST_CHILD, "exit", "0"}, .ends_with_parloom = true});
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->wait().code, 0);
  }
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace parloom::core
