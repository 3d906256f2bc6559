#include "core/run_guard.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/files.h"
#include "core/group_remains.h"
#include "core/process.h"
#include "core/restarts.h"

namespace parloom::core::run_guard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `remains`: a process that a run whose leader was reaped left in its group, told to a watcher
// started since, which never saw the leader.
enum class Order : std::uint8_t { end_with_parloom = 'E', keep_limit = 'L', leader_ended = 'F', remains = 'R' };

// One order, written whole: at most PIPE_BUF bytes reach the pipe at once. A negative limit is
// none. For `remains`: how the run ends, its group, and the process's start.
struct Record {
  Order order;
  Order run_order;
  std::uint8_t unused[2];
  std::int32_t pid;
  std::int64_t limit_ms;
  std::int32_t group;
  std::uint8_t unused_too[4];
  std::uint64_t started;
};

using Limit = std::optional<std::chrono::milliseconds>;

// ---- Parloom's side ---------------------------------------------------------------------------

// A watcher that ends again soon after each start is not started for ever.
constexpr RestartPolicy watcher_restarts{.first_pause = 1s, .tries = 5, .settled = 1min};

enum class Watching { not_yet, watching, restarting, unwatched };

// A child as told, and once Parloom has reaped it, what it left in its group then: the processes
// a new watcher is told of in its place.
struct Told {
  Order order;
  std::optional<Clock::time_point> deadline;
  bool reaped = false;
  std::vector<Member> left;
};

struct Parloom {
  std::mutex mutex;
  std::condition_variable changed;
  std::filesystem::path program;
  std::function<void()> unwatched;
  bool user_told = false;
  Watching state = Watching::not_yet;
  // Every child the watcher must know of, so that a new watcher can be told them all.
  std::map<pid_t, Told> children;
  std::optional<ChildProcess> watcher;  // reaped once it has ended
  std::uint64_t generation = 0;         // one more for each watcher started
  Restarts restarts{watcher_restarts};
  Clock::time_point restart_at;
  bool keeper_running = false;
};

// Never destroyed: a thread still at work while the process ends may start or reap a child.
Parloom& parloom() {
  static auto& state = *new Parloom;
  return state;
}

bool send(const Parloom& state, const Record& record) {
  return write_all(state.watcher->stdin_fd(),
                   std::string_view(reinterpret_cast<const char*>(&record), sizeof record));
}

bool send(const Parloom& state, Order order, pid_t pid, Limit limit) {
  return send(state, Record{.order = order, .pid = pid, .limit_ms = limit ? limit->count() : -1});
}

// What of the run of group `group` is left of `left`, found again: a process of it that still runs
// in the group shows that the group's number is still the run's, and the group is then looked
// for anew (one may have started another), unless that process ended meanwhile. Nothing when
// none is left that can be shown to be the run's.
std::vector<Member> found_again(pid_t group, const std::vector<Member>& left) {
  const auto proof = std::ranges::find_if(left, [&](const Member& member) { return still_in(member, group); });
  if (proof == left.end()) return {};
  auto now = members_of(group);
  return still_in(*proof, group) ? now : std::vector<Member>{};
}

// Under the lock: the runs whose leader was reaped and of which nothing is left are let go.
void forget_ended_runs(Parloom& state) {
  std::erase_if(state.children, [](const auto& child) {
    const auto& [group, told] = child;
    return told.reaped && std::ranges::none_of(told.left, [&](const Member& member) { return still_in(member, group); });
  });
}

bool send_all_children(Parloom& state) {
  const auto now = Clock::now();
  for (auto it = state.children.begin(); it != state.children.end();) {
    auto& [pid, told] = *it;
    Limit left;
    if (told.deadline) left = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(*told.deadline - now));
    if (!told.reaped) {
      if (!send(state, told.order, pid, left)) return false;
      ++it;
      continue;
    }
    told.left = found_again(pid, told.left);
    if (told.left.empty()) {
      it = state.children.erase(it);
      continue;
    }
    for (const Member& member : told.left) {
      if (!send(state, Record{.order = Order::remains,
                              .run_order = told.order,
                              .pid = member.pid,
                              .limit_ms = left ? left->count() : -1,
                              .group = pid,
                              .started = member.started})) {
        return false;
      }
    }
    ++it;
  }
  return true;
}

void keep_watching();

void give_up(Parloom& state) {
  state.state = Watching::unwatched;
  state.watcher.reset();
  state.children.clear();
  state.changed.notify_all();
}

// Under the lock. Starts a watcher and tells it every child; a watcher that ends at once is
// started again while its pauses are nil, and the keeper takes over once one is due.
void start_watcher(Parloom& state) {
  while (true) {
    auto started = ChildProcess::spawn({.argv = {state.program.string()}, .stdin_stream = Stream::pipe,
                                        .stdout_stream = Stream::null, .stderr_stream = Stream::null});
    if (!started) {
      std::fprintf(stderr, "parloom: children are not watched past Parloom's end: %s\n",
                   started.error().message.c_str());
      give_up(state);
      return;
    }
    // The watcher stays in its own group; it is only reaped here once it has ended by itself.
    state.watcher.emplace(std::move(*started));
    state.restarts.started(Clock::now());
    ++state.generation;
    state.state = Watching::watching;
    if (!state.keeper_running) {
      state.keeper_running = true;
      std::thread(keep_watching).detach();
    }
    if (send_all_children(state)) break;
    state.watcher.reset();
    const auto pause = state.restarts.ended(Clock::now());
    if (!pause) {
      give_up(state);
      return;
    }
    if (*pause > 0ms) {
      state.state = Watching::restarting;
      state.restart_at = Clock::now() + *pause;
      break;
    }
  }
  state.changed.notify_all();
}

// Under the lock: the watcher has ended (or closed its end of the pipe) while Parloom runs.
void watcher_ended(Parloom& state) {
  state.watcher.reset();
  const auto pause = state.restarts.ended(Clock::now());
  if (!pause) {
    std::fprintf(stderr, "parloom: the watcher of the children keeps ending; they are not watched any more\n");
    give_up(state);
  } else if (*pause == 0ms) {
    start_watcher(state);
  } else {
    state.state = Watching::restarting;
    state.restart_at = Clock::now() + *pause;
    state.changed.notify_all();
  }
}

// The user hears once that the children are not watched; outside the lock, since the banner is a
// child of its own.
void tell_user_if_unwatched(std::unique_lock<std::mutex>& lock) {
  Parloom& state = parloom();
  if (state.state != Watching::unwatched || state.user_told || !state.unwatched) return;
  state.user_told = true;
  const auto unwatched = state.unwatched;
  lock.unlock();
  unwatched();
  lock.lock();
}

// Blocks until nobody reads the other end of the pipe `fd` writes to.
void wait_for_reader_gone(int fd) {
  pollfd watched{fd, 0, 0};
  while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
  }
}

// Lives as long as Parloom while there is a watcher to keep: sees a watcher end without any order
// to send, and starts the next one once its pause has passed.
void keep_watching() {
  Parloom& state = parloom();
  std::unique_lock lock(state.mutex);
  while (state.state != Watching::unwatched) {
    if (state.state == Watching::restarting) {
      if (Clock::now() < state.restart_at) {
        state.changed.wait_until(lock, state.restart_at);
      } else {
        start_watcher(state);
        tell_user_if_unwatched(lock);
      }
      continue;
    }
    const int reader_end = ::fcntl(state.watcher->stdin_fd(), F_DUPFD_CLOEXEC, 0);
    const auto generation = state.generation;
    lock.unlock();
    if (reader_end >= 0) {
      wait_for_reader_gone(reader_end);
      ::close(reader_end);
    } else {
      std::this_thread::sleep_for(1s);
    }
    lock.lock();
    if (reader_end >= 0 && state.generation == generation && state.state == Watching::watching) {
      watcher_ended(state);
    }
    tell_user_if_unwatched(lock);
  }
}

// Under the lock: whether a watcher is or will be there to be told.
bool telling(const Parloom& state) { return !state.program.empty() && state.state != Watching::unwatched; }

// Under the lock: the child `pid`, reaped now, is forgotten unless it left something in its
// group, `left`, which a watcher started later is told of in its place.
bool note_reaped(Parloom& state, pid_t pid, std::vector<Member> left) {
  forget_ended_runs(state);
  const auto it = state.children.find(pid);
  if (it == state.children.end()) return false;
  if (left.empty()) {
    state.children.erase(it);
  } else {
    it->second.reaped = true;
    it->second.left = std::move(left);
  }
  return true;
}

void tell(Order order, pid_t pid, Limit limit = std::nullopt, std::vector<Member> left = {}) {
  Parloom& state = parloom();
  std::unique_lock lock(state.mutex);
  if (!telling(state)) return;
  if (order == Order::leader_ended) {
    if (!note_reaped(state, pid, std::move(left)) || state.state != Watching::watching) return;
  } else {
    Told told{.order = order, .deadline = std::nullopt, .reaped = false, .left = {}};
    if (limit) told.deadline = Clock::now() + *limit;
    state.children[pid] = told;
    if (state.state == Watching::not_yet) {
      // A new watcher is told every child, this one among them.
      start_watcher(state);
      tell_user_if_unwatched(lock);
      return;
    }
    if (state.state != Watching::watching) return;
  }
  // A watcher that has gone takes no order: it is started again and told all children instead.
  if (!send(state, order, pid, limit)) watcher_ended(state);
  tell_user_if_unwatched(lock);
}

// ---- the watcher ------------------------------------------------------------------------------

// A watched run: its leader, held by a descriptor that shows its end and signals it alone, and
// once the leader has ended, the rest of its group.
struct Watched {
  Order order;
  std::optional<Clock::time_point> deadline;  // none: it ends with Parloom, not before
  int leader;                                 // -1 once it has ended
  GroupRemains remains;
};

void let_go_of_leader(Watched& watched) {
  if (watched.leader >= 0) ::close(watched.leader);
  watched.leader = -1;
}

using WatchedRuns = std::map<pid_t, Watched>;

WatchedRuns::iterator forget(WatchedRuns& watched, WatchedRuns::iterator it) {
  let_go_of_leader(it->second);
  return watched.erase(it);
}

// Ends the run of group `group`. The group is only signalled by its number while a process held
// shows that it is still there: the leader running, or one of the rest still in it; each process
// held is also signalled itself, which reaches a leader that has left its group.
void end_run(pid_t group, Watched& watched) {
  if (watched.leader >= 0 && !held_has_ended(watched.leader)) {
    ::kill(-group, SIGKILL);
    signal_held(watched.leader, SIGKILL);
  }
  watched.remains.end();
  let_go_of_leader(watched);
}

// Once the leader has ended, the run lives on in the rest of its group. False when nothing of the
// run is left.
bool still_running(Watched& watched, const OpenHandle& open_handle) {
  if (watched.leader >= 0) {
    if (!held_has_ended(watched.leader)) return true;
    let_go_of_leader(watched);
  }
  return watched.remains.left(open_handle);
}

// The descriptors to wait on: the leaders, unless `leaders` is false, and the rest of the groups
// whose leader has ended; and the nearest of their deadlines.
std::pair<std::vector<pollfd>, std::optional<Clock::time_point>> waits(const WatchedRuns& watched, bool leaders) {
  std::vector<pollfd> fds;
  std::optional<Clock::time_point> nearest;
  for (const auto& [pid, one] : watched) {
    if (one.leader >= 0 && !leaders) continue;
    if (one.leader >= 0) fds.push_back({one.leader, POLLIN, 0});
    for (const int handle : one.remains.handles()) fds.push_back({handle, POLLIN, 0});
    if (one.deadline && (!nearest || *one.deadline < *nearest)) nearest = one.deadline;
  }
  return {std::move(fds), nearest};
}

// Waits on `fds` until one is ready or `deadline` comes.
void wait_for(std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline) {
  const int timeout =
      deadline ? poll_wait(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now())) : -1;
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) std::this_thread::sleep_for(100ms);
}

// Ends the runs that are due: with `parloom_gone`, every run whose leader or rest still runs at
// its limit; while Parloom runs, only the rest of the runs whose leader Parloom reaped, the
// leaders being Parloom's to end. Runs with nothing left are let go.
void end_due_runs(WatchedRuns& watched, const OpenHandle& open_handle, bool parloom_gone) {
  const auto now = Clock::now();
  for (auto it = watched.begin(); it != watched.end();) {
    Watched& one = it->second;
    if (!parloom_gone && one.leader >= 0) {
      ++it;
      continue;
    }
    const bool running = still_running(one, open_handle);
    if (running && (!one.deadline || *one.deadline > now)) {
      ++it;
      continue;
    }
    if (running) end_run(it->first, one);
    it = forget(watched, it);
  }
}

std::optional<Clock::time_point> deadline_of(const Record& record) {
  if (record.limit_ms < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(record.limit_ms);
}

// A process that the run of its group left there before this watcher started: it is taken only
// while it is still the process Parloom found there, and in the group.
void take_remains(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  if (record.group <= 0 || (record.run_order != Order::end_with_parloom && record.run_order != Order::keep_limit)) {
    return;
  }
  auto known = watched.find(record.group);
  if (known == watched.end()) {
    GroupRemains remains(record.group);
    if (!remains.hold({record.pid, record.started}, open_handle)) return;
    watched.emplace(record.group, Watched{.order = record.run_order,
                                          .deadline = deadline_of(record),
                                          .leader = -1,
                                          .remains = std::move(remains)});
    return;
  }
  if (known->second.leader < 0) known->second.remains.hold({record.pid, record.started}, open_handle);
}

void take(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  const pid_t pid = record.pid;
  if (pid <= 0) return;
  if (record.order == Order::remains) return take_remains(watched, record, open_handle);
  const auto known = watched.find(pid);
  if (record.order == Order::leader_ended) {
    // Parloom reaps the leader now: the rest of its group is looked for at once, before the
    // leader's number is free for another process.
    if (known == watched.end()) return;
    let_go_of_leader(known->second);
    if (!known->second.remains.left(open_handle)) forget(watched, known);
    return;
  }
  if (known != watched.end()) forget(watched, known);
  const auto deadline = deadline_of(record);
  // The leader is held while Parloom has not reaped it. A short run may have been reaped before
  // its order is read here: it is followed in the rest of its group, which keeps the group's
  // number while it lives. What cannot be held is never signalled: its number may be another's
  // by the time it would be.
  Watched one{.order = record.order, .deadline = deadline, .leader = open_handle(pid), .remains = GroupRemains(pid)};
  if (one.leader < 0 && !one.remains.left(open_handle)) return;
  watched.emplace(pid, std::move(one));
}

// Reads Parloom's orders until its pipe closes or fails; meanwhile the rest of a run whose leader
// Parloom reaped is ended at the run's limit.
void follow_while_parloom_runs(int fd, WatchedRuns& watched, const OpenHandle& open_handle) {
  Record record{};
  std::size_t have = 0;
  while (true) {
    auto [fds, deadline] = waits(watched, false);
    fds.insert(fds.begin(), pollfd{fd, POLLIN, 0});
    wait_for(fds, deadline);
    if (fds.front().revents != 0) {
      const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + have, sizeof record - have);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
      if (n > 0) have += static_cast<std::size_t>(n);
      if (have == sizeof record) {
        take(watched, record, open_handle);
        have = 0;
      }
    }
    end_due_runs(watched, open_handle, false);
  }
}

}  // namespace

void use_program(std::filesystem::path program, std::function<void()> unwatched) {
  Parloom& state = parloom();
  std::lock_guard lock(state.mutex);
  state.program = std::move(program);
  state.unwatched = std::move(unwatched);
}

void end_with_parloom(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  tell(Order::end_with_parloom, pid, limit);
}
void keep_limit(pid_t pid, std::chrono::milliseconds limit) { tell(Order::keep_limit, pid, limit); }
void leader_ended(pid_t pid) {
  {
    Parloom& state = parloom();
    std::lock_guard lock(state.mutex);
    if (!telling(state) || !state.children.contains(pid)) return;
  }
  // Looked for while the leader is not reaped yet, so that its number is surely its group's; a
  // watcher started later can then be told what the run left there.
  tell(Order::leader_ended, pid, std::nullopt, members_of(pid));
}

int watch(int fd) { return watch(fd, open_pidfd); }

int watch(int fd, const OpenHandle& open_handle) {
  // Closing the terminal or Ctrl-C there is meant for Parloom, which tells the watcher by going.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  WatchedRuns watched;
  follow_while_parloom_runs(fd, watched, open_handle);
  for (auto it = watched.begin(); it != watched.end();) {
    if (it->second.order != Order::end_with_parloom) {
      ++it;
      continue;
    }
    if (still_running(it->second, open_handle)) end_run(it->first, it->second);
    it = forget(watched, it);
  }
  // The rest keep their time limits: each ends at its own, unless all of it ends first.
  while (!watched.empty()) {
    auto [fds, deadline] = waits(watched, true);
    wait_for(fds, deadline);
    end_due_runs(watched, open_handle, true);
  }
  return 0;
}

}  // namespace parloom::core::run_guard
