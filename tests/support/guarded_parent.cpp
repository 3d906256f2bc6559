// Stands in for Parloom with children of each kind, started through the runner and watched by
// the guard program: guarded_parent GUARD CHILD LIMIT_MS reads one word a line and answers each
// with one line:
//   ends, limit, runs_on  starts `CHILD hang` ending with its parent, keeping a limit of LIMIT_MS
//                         past its parent's end, or running on: "CHILD_PID GRANDCHILD_PID"
//   leaves                starts `CHILD leave` keeping the limit: the child ends at once and its
//                         grandchild stays in its group: "CHILD_PID GRANDCHILD_PID"
//   for_user              starts `CHILD hang` as a program for the user: "CHILD_PID 0"
//   watcher               the pid of the watcher running now, 0 when there is none
// At the end of its input it waits to be killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>

#include "core/process.h"
#include "core/run_guard.h"
#include "support/processes.h"

namespace {

using parloom::core::ChildProcess;
using parloom::core::ProcessSpec;
using parloom::core::Stream;

void start(const ProcessSpec& launch) {
  auto child = ChildProcess::spawn(launch);
  if (!child) std::exit(3);
  // The child names its grandchild first.
  char line[64] = {};
  const ssize_t n = ::read(child->stdout_fd(), line, sizeof line - 1);
  if (n <= 0) std::exit(4);
  std::printf("%d %d\n", child->pid(), std::atoi(line));
  // Never reaped or ended from here: the parent is killed with its children still running.
  new ChildProcess(std::move(*child));
}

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
  for (std::string kind; std::getline(std::cin, kind);) {
    if (kind == "ends") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .ends_with_parloom = true});
    } else if (kind == "limit") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null, .limit_after_parloom = limit});
    } else if (kind == "runs_on") {
      start({.argv = {child, "hang"}, .stderr_stream = Stream::null});
    } else if (kind == "leaves") {
      start({.argv = {child, "leave"}, .stderr_stream = Stream::null, .limit_after_parloom = limit});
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
