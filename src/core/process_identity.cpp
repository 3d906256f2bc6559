/*
 * Answers questions about a process from the system's own record of it: /proc on Linux,
 * proc_pidinfo and sysctl on macOS. Linux start and group numbers come out of one parser of the
 * stat line, macOS ones out of one struct, and the start in epoch seconds is worked out from the
 * raw start. Each query reads afresh and keeps no state, so two answers about one pid may describe
 * different moments. A failed read gives nothing, or -1 for the group. Ending processes by pattern
 * is the exception: it runs pkill through the process runner.
 */
#include "core/process_identity.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"

#ifdef __APPLE__
#include <libproc.h>
#include <sys/sysctl.h>
#endif

namespace parloom::core {
namespace {

#ifdef __linux__

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses: the last ") " ends it.
std::optional<std::vector<std::string_view>> stat_fields(pid_t pid, std::string& text) {
  // The views returned point into `text`, so the caller must keep it alive and unchanged while
  // using them.
  if (pid <= 0 || read_file("/proc/" + std::to_string(pid) + "/stat", text) != ReadOutcome::ok) return std::nullopt;
  const auto close = text.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 2);
  while (!rest.empty()) {
    const auto blank = rest.find_first_of(" \n");
    // An empty piece between two separators is no field: "S 1 42\n" gives "S", "1" and "42".
    if (blank != 0) fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return fields;
}

// After the name: state, parent, group, ..., the start as the 20th.
constexpr std::size_t group_field = 2;
constexpr std::size_t start_field = 19;

// Reads the stat line afresh and converts the field at `index`, counted from 0 at the state.
// `text` lives here because the fields are views into it.
template <typename Number>
std::optional<Number> number_field(pid_t pid, std::size_t index) {
  std::string text;
  const auto fields = stat_fields(pid, text);
  if (!fields || fields->size() <= index) return std::nullopt;
  const std::string_view field = (*fields)[index];
  Number value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number: "12x" parses as 12 but stops short of the field's end, so it
  // is refused.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

#endif

#ifdef __APPLE__

std::optional<proc_bsdinfo> bsd_info(pid_t pid) {
  proc_bsdinfo info{};
  // The call returns how many bytes it filled in; anything but the full struct counts as
  // unreadable.
  if (pid <= 0 || ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) {
    return std::nullopt;
  }
  return info;
}

// The arguments as KERN_PROCARGS2 gives them, each ending with a NUL byte: the record starts with
// their count, then the program's path and its padding of NUL bytes, then the arguments, then the
// environment.
std::optional<std::string> arguments_text(pid_t pid) {
  int size_request[2] = {CTL_KERN, KERN_ARGMAX};
  int max_size = 0;
  std::size_t size = sizeof max_size;
  if (::sysctl(size_request, 2, &max_size, &size, nullptr, 0) != 0 || max_size <= 0) return std::nullopt;
  std::string record(static_cast<std::size_t>(max_size), '\0');
  int request[3] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size = record.size();
  if (::sysctl(request, 3, record.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return std::nullopt;
  // sysctl has set `size` to what it wrote; cutting the buffer there keeps the searches below out
  // of the unused zero bytes.
  record.resize(size);
  int count = 0;
  std::memcpy(&count, record.data(), sizeof count);
  auto first = record.find('\0', sizeof count);
  if (first != std::string::npos) first = record.find_first_not_of('\0', first);
  if (count <= 0 || first == std::string::npos) return std::nullopt;
  std::size_t end = first;
  // Stepping over `count` NUL bytes leaves the environment out. With `first` at 20 and the two
  // arguments "ls" and "-l", `end` moves to 23, then 26, and six bytes are returned.
  for (int i = 0; i < count; ++i) {
    end = record.find('\0', end);
    if (end == std::string::npos) return std::nullopt;
    ++end;
  }
  return record.substr(first, end - first);
}

#endif

}  // namespace

std::optional<std::uint64_t> process_start(pid_t pid) {
#ifdef __linux__
  return number_field<std::uint64_t>(pid, start_field);
#elif defined(__APPLE__)
  const auto info = bsd_info(pid);
  if (!info) return std::nullopt;
  // Seconds are widened before the multiplication: 5 s and 250 µs make 5000250.
  return static_cast<std::uint64_t>(info->pbi_start_tvsec) * 1000000 + info->pbi_start_tvusec;
#else
  (void)pid;
  return std::nullopt;
#endif
}

std::optional<std::int64_t> process_started_at(pid_t pid) {
  const auto start = process_start(pid);
  if (!start) return std::nullopt;
#ifdef __linux__
  // The ticks count from the system's start, which /proc/stat gives in seconds since the epoch.
  std::string text;
  if (read_file("/proc/stat", text) != ReadOutcome::ok) return std::nullopt;
  // The leading newline ties the match to the start of a line; the 7 added below is the length of
  // this search text.
  const auto line = text.find("\nbtime ");
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (line == std::string::npos || ticks_per_second <= 0) return std::nullopt;
  const char* first = text.data() + line + 7;
  std::int64_t booted = 0;
  if (std::from_chars(first, text.data() + text.size(), booted).ec != std::errc()) return std::nullopt;
  // Whole seconds, rounded down: 12345 ticks at 100 a second add 123 to the boot time.
  return booted + static_cast<std::int64_t>(*start / static_cast<std::uint64_t>(ticks_per_second));
#else
  return static_cast<std::int64_t>(*start / 1000000);
#endif
}

std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string text;
#ifdef __linux__
  if (read_file("/proc/" + std::to_string(pid) + "/cmdline", text) != ReadOutcome::ok) return std::nullopt;
#elif defined(__APPLE__)
  const auto read = arguments_text(pid);
  if (!read) return std::nullopt;
  text = *read;
#endif
  // Also the way out on a system with neither branch above, where `text` was never filled.
  if (text.empty()) return std::nullopt;
  // Each argument ends with a NUL byte; a program that rewrote its own may have left off the last.
  if (text.back() != '\0') text.push_back('\0');
  std::vector<std::string> arguments;
  // The closing NUL guarantees that each search finds one, and an empty argument is kept: "a",
  // NUL, NUL gives "a" and "".
  for (std::size_t start = 0; start < text.size();) {
    const auto nul = text.find('\0', start);
    arguments.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return arguments;
}

pid_t group_of(pid_t pid) {
#ifdef __linux__
  return number_field<pid_t>(pid, group_field).value_or(-1);
#elif defined(__APPLE__)
  const auto info = bsd_info(pid);
  return info ? static_cast<pid_t>(info->pbi_pgid) : -1;
#else
  (void)pid;
  return -1;
#endif
}

void end_processes_matching(const std::string& pattern) {
  Environment environment = Environment::inherited();
  environment.set("LC_ALL", "C.UTF-8");
  // The pattern is a single argv element, so no shell expands it. The result is dropped: no match,
  // a failed start and a timeout all look the same to the caller.
  static_cast<void>(run({.argv = {tool_path("pkill"), "-f", pattern},
                         .environment = std::move(environment),
                         .stdout_stream = Stream::null,
                         .stderr_stream = Stream::null},
                        {.time_limit = limits::short_run}));
}

}  // namespace parloom::core
