// A listening TCP socket of the test's own on any local address form (IPv4, IPv6, IPv4-mapped,
// IPv6-only or not), on a port of the system's choice or a given one: another program's listener
// as Parloom sees it. Whether 127.0.0.1 reaches it is the kernel's to say (`reached_from_loopback`).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace parloom::testing {

struct LocalAddress {
  const char* name;
  const char* test_name;
  int family;
  const char* address;
  bool v6_only;
};

inline void PrintTo(const LocalAddress& where, std::ostream* out) { *out << where.name; }

// The forms by which a listener takes every connection to 127.0.0.1.
inline constexpr LocalAddress loopback_reaching_forms[] = {
    {"127.0.0.1", "Loopback", AF_INET, "127.0.0.1", false},
    {"0.0.0.0", "AnyIPv4", AF_INET, "0.0.0.0", false},
    {":: (dual-stack)", "AnyIPv6", AF_INET6, "::", false},
    {"::ffff:127.0.0.1", "MappedLoopback", AF_INET6, "::ffff:127.0.0.1", false},
    {"::ffff:0.0.0.0", "MappedAny", AF_INET6, "::ffff:0.0.0.0", false},
};

class AddressListener {
 public:
  explicit AddressListener(const LocalAddress& where, std::uint16_t port = 0) {
    fd_ = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      why_not_ = std::strerror(errno);
      return;
    }
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (where.family == AF_INET6) {
      const int only = where.v6_only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(port);
      ::inet_pton(AF_INET6, where.address, &address->sin6_addr);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(port);
      ::inet_pton(AF_INET, where.address, &address->sin_addr);
      length = sizeof *address;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      why_not_ = std::strerror(errno);
      return;
    }
    port_ = ntohs(where.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~AddressListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  AddressListener(const AddressListener&) = delete;
  AddressListener& operator=(const AddressListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Empty once it listens; else why the system would not let it.
  const std::string& why_not() const { return why_not_; }

  // Whether a connection to 127.0.0.1 on its port comes to this socket, as the kernel routes it.
  bool reached_from_loopback() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool reached = false;
    if (::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 5000) == 1) {
        const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        reached = accepted >= 0;
        if (accepted >= 0) ::close(accepted);
      }
    }
    ::close(client);
    return reached;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string why_not_;
};

}  // namespace parloom::testing
