// Whether a process a test started (or saw started) still runs.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>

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

}  // namespace parloom::testing
