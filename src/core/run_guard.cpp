#include "core/run_guard.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <poll.h>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"

namespace parloom::core::run_guard {
namespace {

using Clock = std::chrono::steady_clock;

enum class Order : std::uint8_t { end_with_parloom = 'E', keep_limit = 'L', forget = 'F' };

// One order, written whole: at most PIPE_BUF bytes reach the pipe at once.
struct Record {
  Order order;
  std::uint8_t unused[3];
  std::int32_t pid;
  std::int64_t limit_ms;
};

struct Parloom {
  std::mutex mutex;
  std::filesystem::path program;
  std::optional<ChildProcess> watcher;  // never reaped: it lives as long as Parloom
  bool failed = false;
};

// Never destroyed: a thread still at work while the process ends may start or reap a child.
Parloom& parloom() {
  static auto& state = *new Parloom;
  return state;
}

void start_watcher(Parloom& state) {
  auto started = ChildProcess::spawn(
      {.argv = {state.program.string()}, .stdin_stream = Stream::pipe, .stdout_stream = Stream::null,
       .stderr_stream = Stream::null});
  if (!started) {
    state.failed = true;
    std::fprintf(stderr, "parloom: children are not watched past Parloom's end: %s\n",
                 started.error().message.c_str());
    return;
  }
  // The watcher stays in its own group and is never killed or awaited from here.
  state.watcher.emplace(std::move(*started));
}

void tell(Order order, pid_t pid, std::chrono::milliseconds limit = {}) {
  Parloom& state = parloom();
  std::lock_guard lock(state.mutex);
  if (state.program.empty() || state.failed) return;
  if (!state.watcher) {
    if (order == Order::forget) return;
    start_watcher(state);
    if (!state.watcher) return;
  }
  const Record record{.order = order, .unused = {}, .pid = pid, .limit_ms = limit.count()};
  if (!write_all(state.watcher->stdin_fd(), std::string_view(reinterpret_cast<const char*>(&record), sizeof record))) {
    state.failed = true;
  }
}

// ---- the watcher ------------------------------------------------------------------------------

struct Watched {
  Order order;
  Clock::time_point deadline;
  int pidfd;  // readable once the child has ended; -1 where the system has none
};

bool has_ended(const Watched& watched) {
  if (watched.pidfd < 0) return false;
  pollfd fd{watched.pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

// Waits until one of the children ends or the nearest deadline comes.
void wait_for_next(const std::map<pid_t, Watched>& watched) {
  std::vector<pollfd> fds;
  auto nearest = Clock::time_point::max();
  for (const auto& [pid, one] : watched) {
    if (one.pidfd >= 0) fds.push_back({one.pidfd, POLLIN, 0});
    nearest = std::min(nearest, one.deadline);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now());
  ::poll(fds.data(), fds.size(), poll_wait(left));
}

void end_group(pid_t pid) { ::kill(-pid, SIGKILL); }

void take(std::map<pid_t, Watched>& watched, const Record& record) {
  const pid_t pid = record.pid;
  if (const auto it = watched.find(pid); it != watched.end()) {
    if (it->second.pidfd >= 0) ::close(it->second.pidfd);
    watched.erase(it);
  }
  if (record.order == Order::forget || pid <= 0) return;
  watched[pid] = {.order = record.order,
                  .deadline = Clock::now() + std::chrono::milliseconds(record.limit_ms),
                  .pidfd = open_pidfd(pid)};
}

// Reads whole records until the pipe closes or fails.
void read_orders(int fd, std::map<pid_t, Watched>& watched) {
  Record record{};
  std::size_t have = 0;
  while (true) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    if (have < sizeof record) continue;
    take(watched, record);
    have = 0;
  }
}

}  // namespace

void use_program(std::filesystem::path program) {
  Parloom& state = parloom();
  std::lock_guard lock(state.mutex);
  state.program = std::move(program);
}

void end_with_parloom(pid_t pid) { tell(Order::end_with_parloom, pid); }
void keep_limit(pid_t pid, std::chrono::milliseconds limit) { tell(Order::keep_limit, pid, limit); }
void forget(pid_t pid) { tell(Order::forget, pid); }

int watch(int fd) {
  // Closing the terminal or Ctrl-C there is meant for Parloom, which tells the watcher by going.
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  std::map<pid_t, Watched> watched;
  read_orders(fd, watched);
  for (auto it = watched.begin(); it != watched.end();) {
    if (it->second.order == Order::end_with_parloom) {
      end_group(it->first);
      if (it->second.pidfd >= 0) ::close(it->second.pidfd);
      it = watched.erase(it);
    } else {
      ++it;
    }
  }
  // The rest keep their time limits: each ends at its own, unless it ends first.
  while (!watched.empty()) {
    wait_for_next(watched);
    const auto now = Clock::now();
    for (auto it = watched.begin(); it != watched.end();) {
      const bool ended = has_ended(it->second);
      if (!ended && it->second.deadline > now) {
        ++it;
        continue;
      }
      if (!ended) end_group(it->first);
      if (it->second.pidfd >= 0) ::close(it->second.pidfd);
      it = watched.erase(it);
    }
  }
  return 0;
}

}  // namespace parloom::core::run_guard
