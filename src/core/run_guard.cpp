#include "core/run_guard.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/condition_watch.h"
#include "core/ending_servers.h"
#include "core/files.h"
#include "core/group_remains.h"
#include "core/process.h"
#include "core/restarts.h"

namespace parloom::core::run_guard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `remains`: a process that a run whose leader was reaped left in its group, told to a watcher
// started since, which never saw the leader. `own_ports`: ports of servers of ours whose address
// the run was given; told as a run's only order, it stands for a run that runs on past Parloom's
// end, without a limit.
enum class Order : std::uint8_t {
  end_with_parloom = 'E',
  keep_limit = 'L',
  leader_ended = 'F',
  remains = 'R',
  own_ports = 'P',
};

constexpr std::size_t ports_per_order = 4;

// One order, written whole: at most PIPE_BUF bytes reach the pipe at once. A negative limit is
// none. For `remains`: how the run ends, its group, and the process's start. For `own_ports`: how
// the run ends (`remains` once its leader was reaped), and up to four of its ports, 0 past the
// last; a run with more is told them in several orders.
struct Record {
  Order order;
  Order run_order;
  std::uint8_t unused[2];
  std::int32_t pid;
  std::int64_t limit_ms;
  std::int32_t group;
  std::uint8_t unused_too[4];
  std::uint64_t started;
  std::array<std::uint16_t, ports_per_order> ports;
};
static_assert(sizeof(Record) <= PIPE_BUF);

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
  std::vector<std::uint16_t> ports;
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

// The ports of the run `pid`, which ends as `run_order` says.
bool send_ports(const Parloom& state, pid_t pid, Order run_order, const std::vector<std::uint16_t>& ports) {
  for (std::size_t at = 0; at < ports.size(); at += ports_per_order) {
    Record record{.order = Order::own_ports, .run_order = run_order, .pid = pid, .limit_ms = -1};
    std::ranges::copy(std::span(ports).subspan(at, std::min(ports_per_order, ports.size() - at)),
                      record.ports.begin());
    if (!send(state, record)) return false;
  }
  return true;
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
      if (told.order != Order::own_ports && !send(state, told.order, pid, left)) return false;
      if (!send_ports(state, pid, told.order, told.ports)) return false;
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
    if (!send_ports(state, pid, Order::remains, told.ports)) return false;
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

// Under the lock, once the order is noted for a watcher started later: a new watcher is told
// every child, this one among them; one that has gone takes no order, and is started again and
// told all children instead.
void deliver(Parloom& state, std::unique_lock<std::mutex>& lock, const std::function<bool()>& send_order) {
  if (state.state == Watching::not_yet) {
    start_watcher(state);
  } else if (state.state == Watching::watching && !send_order()) {
    watcher_ended(state);
  }
  tell_user_if_unwatched(lock);
}

void tell(Order order, pid_t pid, Limit limit = std::nullopt, std::vector<Member> left = {}) {
  Parloom& state = parloom();
  std::unique_lock lock(state.mutex);
  if (!telling(state)) return;
  if (order == Order::leader_ended) {
    if (!note_reaped(state, pid, std::move(left)) || state.state != Watching::watching) return;
  } else {
    Told told{.order = order, .deadline = std::nullopt, .reaped = false, .left = {}, .ports = {}};
    if (limit) told.deadline = Clock::now() + *limit;
    state.children[pid] = told;
  }
  deliver(state, lock, [&] { return send(state, order, pid, limit); });
}

void tell_ports(pid_t pid, std::vector<std::uint16_t> ports) {
  Parloom& state = parloom();
  std::unique_lock lock(state.mutex);
  if (!telling(state) || ports.empty()) return;
  auto it = state.children.find(pid);
  // A run told nothing else stands for itself. One noted under its number whose leader was reaped
  // has ended: the number was free again.
  if (it == state.children.end() || it->second.reaped) {
    it = state.children.insert_or_assign(pid, Told{.order = Order::own_ports, .deadline = std::nullopt}).first;
  }
  Told& told = it->second;
  told.ports.insert(told.ports.end(), ports.begin(), ports.end());
  deliver(state, lock, [&] { return send_ports(state, pid, told.order, ports); });
}

// ---- the watcher ------------------------------------------------------------------------------

// A watched run: its leader, held by a descriptor that shows its end and signals it alone, and
// once the leader has ended, the rest of its group.
struct Watched {
  Order order;
  std::optional<Clock::time_point> deadline;  // none: it ends with Parloom or runs on
  int leader;                                 // -1 once it has ended
  GroupRemains remains;
  std::vector<std::uint16_t> ports;  // of servers of ours, whose address it was given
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

// Ends every run that `ending` names, and lets go of it.
void end_runs_where(WatchedRuns& watched, const OpenHandle& open_handle,
                    const std::function<bool(const Watched&)>& ending) {
  for (auto it = watched.begin(); it != watched.end();) {
    if (!ending(it->second)) {
      ++it;
      continue;
    }
    if (still_running(it->second, open_handle)) end_run(it->first, it->second);
    it = forget(watched, it);
  }
}

// At Parloom's end, what the watcher holds of the servers of ours, which end with it: until each
// has gone, a socket it still listens on is ours.
void hold_servers(const WatchedRuns& watched, EndingServers& servers) {
  for (const auto& [group, one] : watched) {
    if (one.order != Order::end_with_parloom) continue;
    if (one.leader >= 0) servers.hold(group, one.leader);
    for (const auto& member : one.remains.held()) servers.hold(member.pid, member.handle);
  }
}

// Once Parloom has gone, a run given the address of a server of ours goes on only while no other
// program holds that port: each port is asked once, and every run given one that is taken ends.
void end_runs_on_taken_ports(WatchedRuns& watched, EndingServers& servers, const OpenHandle& open_handle) {
  std::set<std::uint16_t> asked;
  std::set<std::uint16_t> taken;
  for (const auto& [group, one] : watched) {
    for (const std::uint16_t port : one.ports) {
      if (asked.insert(port).second && servers.taken(port)) taken.insert(port);
    }
  }
  if (taken.empty()) return;
  end_runs_where(watched, open_handle, [&](const Watched& one) {
    return std::ranges::any_of(one.ports, [&](std::uint16_t port) { return taken.contains(port); });
  });
}

// A process that the run of its group left there before this watcher started: it is taken only
// while it is still the process Parloom found there, and in the group.
void take_remains(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  if (record.group <= 0 || (record.run_order != Order::end_with_parloom && record.run_order != Order::keep_limit &&
                            record.run_order != Order::own_ports)) {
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

// A run just started, told by its first order.
void take_run(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  const pid_t pid = record.pid;
  if (const auto known = watched.find(pid); known != watched.end()) forget(watched, known);
  // The leader is held while Parloom has not reaped it. A short run may have been reaped before
  // its order is read here: it is followed in the rest of its group, which keeps the group's
  // number while it lives. What cannot be held is never signalled: its number may be another's
  // by the time it would be.
  Watched one{.order = record.order,
              .deadline = deadline_of(record),
              .leader = open_handle(pid),
              .remains = GroupRemains(pid)};
  if (one.leader < 0 && !one.remains.left(open_handle)) return;
  watched.emplace(pid, std::move(one));
}

// Told as a run's only order, the ports stand for a run of their own; beside another order, they
// go to the run told already, and to nothing that could not be held.
void take_ports(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  if (record.run_order == Order::own_ports) take_run(watched, record, open_handle);
  const auto known = watched.find(record.pid);
  if (known == watched.end()) return;
  auto& ports = known->second.ports;
  for (const std::uint16_t port : record.ports) {
    if (port != 0 && std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
  }
}

void take(WatchedRuns& watched, const Record& record, const OpenHandle& open_handle) {
  const pid_t pid = record.pid;
  if (pid <= 0) return;
  if (record.order == Order::remains) return take_remains(watched, record, open_handle);
  if (record.order == Order::own_ports) return take_ports(watched, record, open_handle);
  if (record.order == Order::leader_ended) {
    // Parloom reaps the leader now: the rest of its group is looked for at once, before the
    // leader's number is free for another process.
    const auto known = watched.find(pid);
    if (known == watched.end()) return;
    let_go_of_leader(known->second);
    if (!known->second.remains.left(open_handle)) forget(watched, known);
    return;
  }
  take_run(watched, record, open_handle);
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
void own_ports(pid_t pid, std::vector<std::uint16_t> ports) { tell_ports(pid, std::move(ports)); }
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
  EndingServers servers;
  hold_servers(watched, servers);
  // The ports are first asked while the servers still listen, before they are ended.
  end_runs_on_taken_ports(watched, servers, open_handle);
  end_runs_where(watched, open_handle, [](const Watched& one) { return one.order == Order::end_with_parloom; });
  // The rest keep their time limits: each ends at its own, unless all of it ends first, or once
  // another program holds one of its ports.
  auto next_look = Clock::now() + condition_watch::look_every;
  while (!watched.empty()) {
    auto [fds, deadline] = waits(watched, true);
    const bool looking = std::ranges::any_of(watched, [](const auto& run) { return !run.second.ports.empty(); });
    if (looking && (!deadline || next_look < *deadline)) deadline = next_look;
    wait_for(fds, deadline);
    end_due_runs(watched, open_handle, true);
    if (looking && Clock::now() >= next_look) {
      end_runs_on_taken_ports(watched, servers, open_handle);
      next_look = Clock::now() + condition_watch::look_every;
    }
  }
  return 0;
}

}  // namespace parloom::core::run_guard
