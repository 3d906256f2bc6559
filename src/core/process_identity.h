// What a running process is, read from the process itself: its start, its command line, its
// group. A tool's print of these (ps, pgrep) depends on the locale it runs under, which renders
// every byte outside ASCII as "?" where the character type is not UTF-8; the system's own record
// does not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace parloom::core {

// When the process started, in the system's own count (on Linux the clock ticks since boot, on
// macOS the microseconds since the epoch): what tells it apart from a later process that got its
// number. None once it is gone or cannot be read.
std::optional<std::uint64_t> process_start(pid_t pid);

// When the process started, in whole seconds since the epoch; none once it is gone or cannot be
// read.
std::optional<std::int64_t> process_started_at(pid_t pid);

// The process's command line, argument by argument, as the bytes it was started with; none once
// it is gone, cannot be read, or has ended (a zombie keeps none).
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

// The process group `pid` is in; -1 when it cannot be read.
pid_t group_of(pid_t pid);

// Ends every process whose command line matches the extended regular expression `pattern`
// (pkill -f) and waits for pkill within a short limit, whatever it found. pkill matches its own
// rendering of each command line, which has "?" for every byte outside ASCII unless the
// character type is UTF-8: it runs under a UTF-8 one.
void end_processes_matching(const std::string& pattern);

}  // namespace parloom::core
