// Whether a process a test started (or saw started) still runs.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "temp_home.h"

namespace parloom::testing {

// Running, not merely a zombie that nobody has reaped yet (nor gone altogether).
inline bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  if (close == std::string::npos || stat.size() <= close + 2) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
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

// A running child of this process whose command name is `name`, once there is one (polled for
// half a minute).
inline std::optional<pid_t> child_named(std::string_view name) {
  for (int i = 0; i < 1500; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid_text = entry.path().filename().string();
      if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto open = stat.find(" (");
      const auto close = stat.rfind(") ");
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      if (std::string_view(stat).substr(open + 2, close - open - 2) != name) continue;
      // After the name: the state, then the parent's pid.
      if (std::stol(stat.substr(close + 4)) != ::getpid()) continue;
      const auto pid = static_cast<pid_t>(std::stol(pid_text));
      if (alive(pid)) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace parloom::testing
