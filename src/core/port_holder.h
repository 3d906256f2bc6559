// Who holds the socket that listens on a loopback TCP port. A program of another account can
// take a port before a server of ours binds it and then answer in its place; only the socket's
// holder tells the two apart.
#pragma once

#include <cstdint>
#include <span>
#include <sys/types.h>

namespace parloom::core {

enum class PortHolder {
  nobody,   // nothing listens where 127.0.0.1:port reaches
  process,  // the process asked about holds the listening socket
  other,    // another process, of whichever account, holds it
  unknown,  // the system does not say
};

// Who holds the socket that connections to 127.0.0.1:`port` reach (one bound to 127.0.0.1 or to
// every address, IPv4 or IPv6, in their IPv4-mapped forms too): one of `candidates` (`process`),
// another process or nobody.
PortHolder port_holder(std::uint16_t port, std::span<const pid_t> candidates);
inline PortHolder port_holder(std::uint16_t port, pid_t pid) { return port_holder(port, std::span(&pid, 1)); }

}  // namespace parloom::core
