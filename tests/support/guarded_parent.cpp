// Stands in for Parloom with children of each kind, started through the runner and watched by
// the guard program: guarded_parent GUARD CHILD LIMIT_MS starts `CHILD hang` three times (one that
// ends with its parent, one that keeps a limit of LIMIT_MS, one that runs on), prints each child's
// pid and the pid of the grandchild it started, one line each, and waits to be killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/process.h"
#include "core/run_guard.h"

namespace {

using parloom::core::ChildProcess;
using parloom::core::ProcessSpec;

void start(ProcessSpec launch) {
  auto child = ChildProcess::spawn(launch);
  if (!child) std::exit(3);
  // `hang` names its grandchild first.
  char line[64] = {};
  const ssize_t n = ::read(child->stdout_fd(), line, sizeof line - 1);
  if (n <= 0) std::exit(4);
  std::printf("%d %d\n", child->pid(), std::atoi(line));
  std::fflush(stdout);
  // Never reaped or ended from here: the parent is killed with its children still running.
  new ChildProcess(std::move(*child));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  parloom::core::run_guard::use_program(argv[1]);
  const std::string child = argv[2];
  const std::chrono::milliseconds limit(std::atol(argv[3]));
  start({.argv = {child, "hang"}, .stderr_stream = parloom::core::Stream::null, .ends_with_parloom = true});
  start({.argv = {child, "hang"}, .stderr_stream = parloom::core::Stream::null, .limit_after_parloom = limit});
  start({.argv = {child, "hang"}, .stderr_stream = parloom::core::Stream::null});
  while (true) ::pause();
}
