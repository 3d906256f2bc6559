#include "core/ending_servers.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "core/port_holder.h"

namespace parloom::core {

EndingServers::~EndingServers() {
  for (const auto& server : servers_) ::close(server.handle);
}

void EndingServers::hold(pid_t pid, int handle) {
  if (pid <= 0 || handle < 0 || held_has_ended(handle)) return;
  const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) servers_.push_back({pid, copy});
}

void EndingServers::let_go_of_ended() {
  std::erase_if(servers_, [](const GroupRemains::Held& server) {
    if (!held_has_ended(server.handle)) return false;
    ::close(server.handle);
    return true;
  });
}

bool EndingServers::taken(std::uint16_t port) {
  const auto ended = [](const GroupRemains::Held& server) { return held_has_ended(server.handle); };
  while (true) {
    let_go_of_ended();
    std::vector<pid_t> pids;
    for (const auto& server : servers_) pids.push_back(server.pid);
    const PortHolder holder = port_holder(port, pids);
    // A number is a server's only while its handle shows that it has not ended, after its sockets
    // were looked at as before: one that ended meanwhile may have lost its socket or its number,
    // and the port is asked again without it.
    if (std::ranges::none_of(servers_, ended)) return holder == PortHolder::other;
  }
}

}  // namespace parloom::core
