// Once Parloom has gone, the watcher ends the servers it ran, and a run given the address of one
// of their ports goes on only while no other program holds that port. A server being ended may
// still listen for a moment: until it has gone, a socket of its own is ours, not another
// program's. Each server is known by the watcher's own handle on it, never by its number alone.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "core/group_remains.h"

namespace parloom::core {

class EndingServers {
 public:
  EndingServers() = default;
  EndingServers(const EndingServers&) = delete;
  EndingServers& operator=(const EndingServers&) = delete;
  ~EndingServers();

  // Holds a copy of `handle`, by which the watcher holds process `pid`, until the process ends.
  void hold(pid_t pid, int handle);
  // Whether a program other than these servers holds the socket that a connection to
  // 127.0.0.1:`port` reaches. Where the system does not say, the port does not count as taken.
  bool taken(std::uint16_t port);

 private:
  void let_go_of_ended();

  std::vector<GroupRemains::Held> servers_;
};

}  // namespace parloom::core
