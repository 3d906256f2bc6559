// Stands in for Parloom with children of each kind, started through the runner and watched by
// the guard program: guarded_parent GUARD CHILD LIMIT_MS reads one word a line and answers each
// with one line:
//   ends, limit, runs_on  starts `CHILD hang` ending with its parent, keeping a limit of LIMIT_MS
//                         past its parent's end, or running on: "CHILD_PID GRANDCHILD_PID"
//   leaves                starts `CHILD leave` keeping the limit: the child ends at once and its
//                         grandchild stays in its group: "CHILD_PID GRANDCHILD_PID"
//   reaped, reaped_ends, reaped_ends_limit
//                         the same, the child keeping the limit, ending with its parent or both,
//                         and reaped by its parent at once
//   detached              starts `CHILD leave` as a child nobody waits for, with the limit
//   reaped_parts, reaped_ends_parts, detached_parts
//                         the same as reaped, reaped_ends and detached with `CHILD part`, whose
//                         grandchild leaves the group on SIGUSR1
//   for_user              starts `CHILD hang` as a program for the user: "CHILD_PID 0"
//   ported PORT, ported_limit PORT, reaped_ported PORT
//                         starts `CHILD hang` given the address of a server of ours on PORT,
//                         running on past its parent's end or keeping a limit far past the test;
//                         or `CHILD leave` so, reaped by its parent at once
//   server PORT           starts `CHILD linger PORT` ending with its parent, a server of ours on
//                         PORT: "CHILD_PID 0"
//   watcher               the pid of the watcher running now, 0 when there is none
// At the end of its input it waits to be killed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "core/process.h"
#include "core/run_guard.h"
#include "support/processes.h"

namespace {

using parloom::core::ChildProcess;
using parloom::core::ProcessSpec;
using parloom::core::Stream;

enum class Then { left, reaped };

void start(const ProcessSpec& launch, Then then = Then::left) {
  auto child = ChildProcess::spawn(launch);
  if (!child) std::exit(3);
  // The child names its grandchild first.
  char line[64] = {};
  const ssize_t n = ::read(child->stdout_fd(), line, sizeof line - 1);
  if (n <= 0) std::exit(4);
  std::printf("%d %d\n", child->pid(), std::atoi(line));
  if (then == Then::reaped) {
    child->wait();
    return;
  }
  // Never reaped or ended from here: the parent is killed with its children still running.
  new ChildProcess(std::move(*child));
}

void start_detached(const std::string& child, const std::string& mode, std::chrono::milliseconds limit) {
  static int count = 0;
  const auto named = std::filesystem::temp_directory_path() /
                     ("parloom-guarded-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
  const auto started = parloom::core::spawn_detached(
      {.argv = {child, mode, named.string()}, .stdout_stream = Stream::null, .stderr_stream = Stream::null},
      limit);
  if (!started) std::exit(3);
  std::string line;
  while ((line = parloom::testing::read_file(named)).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::filesystem::remove(named);
  std::printf("%d %d\n", *started, std::atoi(line.c_str()));
}

// The child's mode for a kind whose grandchild leaves the group when asked, or stays in it.
std::string mode_of(const std::string& kind) { return kind.ends_with("_parts") ? "part" : "leave"; }

pid_t running_watcher(const std::string& guard) {
  // The system keeps the first 15 bytes of a program's name.
  const std::string name = std::filesystem::path(guard).filename().string().substr(0, 15);
  for (const pid_t pid : parloom::testing::children_of(::getpid())) {
    const auto stat = parloom::testing::proc_stat(pid);
    if (stat && stat->name == name && parloom::testing::alive(pid)) return pid;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string guard = argv[1];
  parloom::core::run_guard::use_program(guard);
  const std::string child = argv[2];
  const std::chrono::milliseconds limit(std::atol(argv[3]));
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string kind;
    std::uint16_t port = 0;
    words >> kind >> port;
    if (kind == "ends") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .ends_with_parloom = true});
    } else if (kind == "limit") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .limit_after_parloom = limit});
    } else if (kind == "runs_on") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null});
    } else if (kind == "leaves") {
      start({.argv = {child, "leave"}, .stderr_stream = Stream::null, .limit_after_parloom = limit});
    } else if (kind == "reaped" || kind == "reaped_parts") {
      start({.argv = {child, mode_of(kind)}, .stderr_stream = Stream::null, .limit_after_parloom = limit},
            Then::reaped);
    } else if (kind == "reaped_ends" || kind == "reaped_ends_parts") {
      start({.argv = {child, mode_of(kind)}, .stderr_stream = Stream::null, .ends_with_parloom = true}, Then::reaped);
    } else if (kind == "reaped_ends_limit") {
      start({.argv = {child, "leave"}, .stderr_stream = Stream::null, .ends_with_parloom = true,
             .limit_after_parloom = limit},
            Then::reaped);
    } else if (kind == "detached" || kind == "detached_parts") {
      start_detached(child, mode_of(kind), limit);
    } else if (kind == "ported") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .own_ports = {port}});
    } else if (kind == "ported_limit") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .limit_after_parloom = 100 * limit,
             .own_ports = {port}});
    } else if (kind == "reaped_ported") {
      start({.argv = {child, "leave"}, .stderr_stream = Stream::null, .own_ports = {port}}, Then::reaped);
    } else if (kind == "server") {
      start({.argv = {child, "linger", std::to_string(port)}, .stderr_stream = Stream::null,
             .ends_with_parloom = true});
    } else if (kind == "for_user") {
      const auto started = parloom::core::start_for_user({child, "hang"});
      if (!started) return 3;
      std::printf("%d 0\n", *started);
    } else if (kind == "watcher") {
      std::printf("%d\n", running_watcher(guard));
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  while (true) ::pause();
}
