// What an idle stretch of the application costs: CPU time of the whole process, and the
// wake-ups of its other threads.
#pragma once

#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "own_cpu.h"

namespace parloom::bench {

// Voluntary context switches of every thread but the calling one: a sleeping thread makes none.
inline long other_threads_switches() {
  long total = 0;
  const std::string self = std::to_string(::gettid());
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  ::closedir(tasks);
  return total;
}

}  // namespace parloom::bench
