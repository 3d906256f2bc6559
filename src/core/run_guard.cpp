#include "core/run_guard.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "core/restarts.h"

namespace parloom::core::run_guard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Order : std::uint8_t { end_with_parloom = 'E', keep_limit = 'L', forget = 'F' };

// One order, written whole: at most PIPE_BUF bytes reach the pipe at once.
struct Record {
  Order order;
  std::uint8_t unused[3];
  std::int32_t pid;
  std::int64_t limit_ms;
};

// ---- Parloom's side ---------------------------------------------------------------------------

// A watcher that ends again soon after each start is not started for ever.
constexpr RestartPolicy watcher_restarts{.first_pause = 1s, .tries = 5, .settled = 1min};

enum class Watching { not_yet, watching, restarting, unwatched };

struct Told {
  Order order;
  Clock::time_point deadline;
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

bool send(const Parloom& state, Order order, pid_t pid, std::chrono::milliseconds limit) {
  const Record record{.order = order, .unused = {}, .pid = pid, .limit_ms = limit.count()};
  return write_all(state.watcher->stdin_fd(),
                   std::string_view(reinterpret_cast<const char*>(&record), sizeof record));
}

bool send_all_children(const Parloom& state) {
  const auto now = Clock::now();
  for (const auto& [pid, told] : state.children) {
    const auto left = std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(told.deadline - now));
    if (!send(state, told.order, pid, left)) return false;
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
    const int reader_end = ::dup(state.watcher->stdin_fd());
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

void tell(Order order, pid_t pid, std::chrono::milliseconds limit = {}) {
  Parloom& state = parloom();
  std::unique_lock lock(state.mutex);
  if (state.program.empty() || state.state == Watching::unwatched) return;
  if (order == Order::forget) {
    if (state.children.erase(pid) == 0 || state.state != Watching::watching) return;
  } else {
    state.children[pid] = {.order = order, .deadline = Clock::now() + limit};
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

// A process of a watched run, held by a descriptor that shows its end and signals it alone.
struct Held {
  pid_t pid;
  int handle;
};

struct Watched {
  Order order;
  Clock::time_point deadline;
  int leader;                  // the child Parloom started; -1 once it has ended
  std::vector<Held> members;   // the others of its group, looked for once the leader has ended
};

bool has_ended(int handle) {
  pollfd fd{handle, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void signal_held(int handle, int signal) {
#ifdef SYS_pidfd_send_signal
  ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
#else
  (void)handle;
  (void)signal;
#endif
}

// The process group `pid` is in, from /proc; nothing when it cannot be read.
std::optional<pid_t> group_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  // After the name: state, parent, group.
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  if (!(fields >> state >> parent >> group)) return std::nullopt;
  return group;
}

// The running processes of group `group` other than its leader, each held so that it is known to
// be the same process later. A number read from /proc is only taken once its handle is open and
// the process it holds is still in the group.
std::vector<Held> members_of(pid_t group, const OpenHandle& open_handle) {
  std::vector<Held> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid == group) continue;
    if (group_of(pid) != group) continue;
    const int handle = open_handle(pid);
    if (handle < 0) continue;
    if (group_of(pid) == group && !has_ended(handle)) {
      members.push_back({pid, handle});
    } else {
      ::close(handle);
    }
  }
  return members;
}

void close_all(Watched& watched) {
  if (watched.leader >= 0) ::close(watched.leader);
  watched.leader = -1;
  for (const auto& member : watched.members) ::close(member.handle);
  watched.members.clear();
}

// Ends the run of group `group`. The group is only signalled by its number while a process held
// shows that it is still there: the leader running, or a member still in it; each process held is
// also signalled itself, which reaches a leader that has left its group.
void end_run(pid_t group, Watched& watched) {
  if (watched.leader >= 0 && !has_ended(watched.leader)) {
    ::kill(-group, SIGKILL);
    signal_held(watched.leader, SIGKILL);
  }
  for (const auto& member : watched.members) {
    if (has_ended(member.handle)) continue;
    if (group_of(member.pid) == group) ::kill(-group, SIGKILL);
    signal_held(member.handle, SIGKILL);
  }
  close_all(watched);
}

// Once the leader has ended, the run lives on in the others of its group: they are held instead.
// False when nothing of the run is left.
bool still_running(pid_t group, Watched& watched, const OpenHandle& open_handle) {
  std::erase_if(watched.members, [](const Held& member) {
    if (!has_ended(member.handle)) return false;
    ::close(member.handle);
    return true;
  });
  if (watched.leader >= 0) {
    if (!has_ended(watched.leader)) return true;
    ::close(watched.leader);
    watched.leader = -1;
  }
  // A member may have started another before it ended.
  if (watched.members.empty()) watched.members = members_of(group, open_handle);
  return !watched.members.empty();
}

// Waits until a process held ends or the nearest deadline comes.
void wait_for_next(const std::map<pid_t, Watched>& watched) {
  std::vector<pollfd> fds;
  auto nearest = Clock::time_point::max();
  for (const auto& [pid, one] : watched) {
    if (one.leader >= 0) fds.push_back({one.leader, POLLIN, 0});
    for (const auto& member : one.members) fds.push_back({member.handle, POLLIN, 0});
    nearest = std::min(nearest, one.deadline);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now());
  ::poll(fds.data(), fds.size(), poll_wait(left));
}

void take(std::map<pid_t, Watched>& watched, const Record& record, const OpenHandle& open_handle) {
  const pid_t pid = record.pid;
  if (const auto it = watched.find(pid); it != watched.end()) {
    close_all(it->second);
    watched.erase(it);
  }
  if (record.order == Order::forget || pid <= 0) return;
  // Parloom has not reaped the child yet, so the handle opened now is surely its. A child that
  // cannot be held is never signalled: its number may be another's by the time it would be.
  const int leader = open_handle(pid);
  if (leader < 0) return;
  watched[pid] = {.order = record.order,
                  .deadline = Clock::now() + std::chrono::milliseconds(record.limit_ms),
                  .leader = leader,
                  .members = {}};
}

// Reads whole records until the pipe closes or fails.
void read_orders(int fd, std::map<pid_t, Watched>& watched, const OpenHandle& open_handle) {
  Record record{};
  std::size_t have = 0;
  while (true) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    take(watched, record, open_handle);
    have = 0;
  }
}

}  // namespace

void use_program(std::filesystem::path program, std::function<void()> unwatched) {
  Parloom& state = parloom();
  std::lock_guard lock(state.mutex);
  state.program = std::move(program);
  state.unwatched = std::move(unwatched);
}

void end_with_parloom(pid_t pid) { tell(Order::end_with_parloom, pid); }
void keep_limit(pid_t pid, std::chrono::milliseconds limit) { tell(Order::keep_limit, pid, limit); }
void forget(pid_t pid) { tell(Order::forget, pid); }

int watch(int fd) { return watch(fd, open_pidfd); }

int watch(int fd, const OpenHandle& open_handle) {
  // Closing the terminal or Ctrl-C there is meant for Parloom, which tells the watcher by going.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  std::map<pid_t, Watched> watched;
  read_orders(fd, watched, open_handle);
  for (auto it = watched.begin(); it != watched.end();) {
    if (it->second.order == Order::end_with_parloom) {
      if (still_running(it->first, it->second, open_handle)) end_run(it->first, it->second);
      close_all(it->second);
      it = watched.erase(it);
    } else {
      ++it;
    }
  }
  // The rest keep their time limits: each ends at its own, unless all of it ends first.
  while (!watched.empty()) {
    wait_for_next(watched);
    const auto now = Clock::now();
    for (auto it = watched.begin(); it != watched.end();) {
      const bool running = still_running(it->first, it->second, open_handle);
      if (running && it->second.deadline > now) {
        ++it;
        continue;
      }
      if (running) end_run(it->first, it->second);
      close_all(it->second);
      it = watched.erase(it);
    }
  }
  return 0;
}

}  // namespace parloom::core::run_guard
