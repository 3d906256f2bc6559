// Whether a process a test started (or saw started) still runs.
#pragma once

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

}  // namespace parloom::testing
