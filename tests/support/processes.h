// Whether a process a test started (or saw started) still runs, and which children this test
// process still has.
#pragma once

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "temp_home.h"

namespace parloom::testing {

struct ProcStat {
  std::string name;  // the command name, as in ps's "comm"
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

// What /proc says of a process; nothing once it has gone altogether.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find(" (");
  const auto close = stat.rfind(") ");
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  ProcStat out;
  out.name = stat.substr(open + 2, close - open - 2);
  if (!(fields >> out.state >> out.parent >> out.group)) return std::nullopt;
  return out;
}

// Running, not merely a zombie that nobody has reaped yet (nor gone altogether).
inline bool alive(pid_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The descriptors of this process that a program it starts would inherit: open, not close-on-exec.
inline std::set<int> inheritable_descriptors() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

// The children of `parent` that are still there, running or not yet reaped.
inline std::set<pid_t> children_of(pid_t parent) {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = proc_stat(pid);
    if (stat && stat->parent == parent) children.insert(pid);
  }
  return children;
}

// The children of this process that are still there, running or not yet reaped. A test compares
// them before and after a call to see that the call ended and reaped every child it started; that
// holds however far a child got before its time limit, so it does not depend on how fast the
// child (an interpreter behind a version manager's shim, say) starts.
inline std::set<pid_t> own_children() { return children_of(::getpid()); }

// The children of this process that were not among `before`.
inline std::vector<pid_t> new_children(const std::set<pid_t>& before) {
  std::vector<pid_t> added;
  std::ranges::set_difference(own_children(), before, std::back_inserter(added));
  return added;
}

// A running child of this process whose command name is `name`, once there is one (polled for
// half a minute).
inline std::optional<pid_t> child_named(std::string_view name) {
  for (int i = 0; i < 1500; ++i) {
    for (const pid_t pid : own_children()) {
      const auto stat = proc_stat(pid);
      if (stat && stat->name == name && alive(pid)) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Whether every child this process started has ended and been reaped, waiting up to a minute. A
// test that checks what detached children (a banner's runner) did or did not leave behind waits
// for this, not for a while that a child slow to start outlasts.
inline bool children_ended() {
  for (int i = 0; i < 3000 && !own_children().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return own_children().empty();
}

// A time limit for a child that has to get somewhere (print, start a child of its own) before the
// limit ends it: far longer than a shell script or a small compiled program takes to start, also
// on a loaded machine. An interpreter's start is never raced against a limit this way.
inline constexpr std::chrono::seconds room_to_start{5};

}  // namespace parloom::testing
