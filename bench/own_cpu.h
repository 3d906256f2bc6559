// The CPU time this process has used so far (user and system, children not included), for the
// benchmarks that show what background work costs Parloom itself.
#pragma once

#include <sys/resource.h>

namespace parloom::bench {

inline double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace parloom::bench
