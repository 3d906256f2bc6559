// Parloom may end in ways that run no exit code of its own: a crash, SIGKILL, the toolkit's exit
// on a lost display. A small watcher program, started once, outlives it and sees it go when the
// pipe from Parloom closes: it then ends the children whose answer only Parloom reads and the
// servers Parloom runs, and ends every other watched child at its time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <sys/types.h>

namespace parloom::core::run_guard {

// The watcher program; until it is named, and when it cannot be started, no child is watched.
void use_program(std::filesystem::path program);

// `pid` was just started, in a process group of its own, and is not reaped yet.
void end_with_parloom(pid_t pid);
void keep_limit(pid_t pid, std::chrono::milliseconds limit);
// `pid` has ended and is about to be reaped: its number may soon be another process's.
void forget(pid_t pid);

// The watcher's side: reads what Parloom tells it on `fd` until the pipe closes, then ends what
// it must. Its exit code.
int watch(int fd);

}  // namespace parloom::core::run_guard
