// Some runs may go on only while something outside them stays as it was when they started: a run
// given the address of a server of ours sends what the user gave it there, and must not go on once
// another program holds that port. One thread asks each such run's condition every second or so
// while any is watched (and waits without waking while none is), and ends the run's group when it
// answers a reason: that reason is the run's failure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

namespace parloom::core::condition_watch {

// How often a watched run's condition is asked; the watcher of Parloom's end asks its own as often.
inline constexpr std::chrono::seconds look_every{1};

// Why a run must end now; none while it may go on.
using Condition = std::function<std::optional<std::string>()>;

// The run led by `pid` was just started, in a process group of its own, and is not reaped.
void watch(pid_t pid, Condition condition);

// Why the watched run of `pid` was ended, if it was.
std::optional<std::string> ended_for(pid_t pid);

// `pid` has ended and is about to be reaped, after which its number may be another process's: it
// is not watched any more, and nothing is signalled for it once this returns. Why it was ended,
// if it was.
std::optional<std::string> forget(pid_t pid);

}  // namespace parloom::core::condition_watch
