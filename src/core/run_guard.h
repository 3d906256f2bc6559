// Parloom may end in ways that run no exit code of its own: a crash, SIGKILL, the toolkit's exit
// on a lost display. A small watcher program, started once, outlives it and sees it go when the
// pipe from Parloom closes: it then ends the children whose answer only Parloom reads and the
// servers Parloom runs, and ends every other watched child at its time limit. A run is followed to
// the end of its group: what its leader left there is ended at the run's limit also while Parloom
// runs, and with Parloom for a run that ends with it; only what is still in the group is the
// run's. A run given the address of a server of ours outlives that server, which ends with
// Parloom: once Parloom has gone, another program may take the port and receive what the run still
// sends there, so the watcher then ends such a run as soon as another program holds one of its
// ports. A watcher that ends while Parloom runs is started again and told every child it must
// watch, the ports each run was given, and what each run whose leader Parloom reaped left in its
// group.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "core/group_remains.h"

namespace parloom::core::run_guard {

// The watcher program; until it is named, no child is watched. `unwatched` is called once, on
// whichever thread finds it out, when there is no watcher any more: it cannot be started, or it
// keeps ending. The children that end with Parloom still do then (see ProcessSpec), but what
// they started and the time limits past Parloom's end are lost.
void use_program(std::filesystem::path program, std::function<void()> unwatched = {});

// `pid` was just started, in a process group of its own, and is not reaped yet. A run that ends
// with Parloom may have a `limit` as well, which what it leaves in its group keeps.
void end_with_parloom(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);
void keep_limit(pid_t pid, std::chrono::milliseconds limit);
// `pid`, just started and told above if it is, was given the address of servers of ours on the
// loopback `ports`. Once Parloom has gone, the run goes on only while no other program holds one
// of them; a run told nothing else runs on otherwise, as before.
void own_ports(pid_t pid, std::vector<std::uint16_t> ports);
// `pid` has ended and is about to be reaped: its number may soon be another process's. What it
// left in its group is followed all the same, and ended at the run's limit or with Parloom; it is
// looked for here, while the number is still the group's, for a watcher started later.
void leader_ended(pid_t pid);

// What the watcher holds on to a child so that it can tell it is still the same one.
using OpenHandle = core::OpenHandle;

// The watcher's side: reads what Parloom tells it on `fd` until the pipe closes, then ends what
// it must. Its exit code.
int watch(int fd, const OpenHandle& open_handle);
int watch(int fd);

}  // namespace parloom::core::run_guard
