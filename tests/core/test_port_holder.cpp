#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "core/port_holder.h"
#include "core/process.h"
#include "support/local_server.h"

namespace parloom::core {
namespace {

using parloom::testing::LocalServer;

#ifdef __linux__
// The holder of a loopback listener is told apart from every other process, whoever started it.
TEST(PortHolder, TellsTheListenersOwnProcessFromAnyOther) {
  auto child = ChildProcess::spawn({.argv = {"/bin/sleep", "600"}, .stdout_stream = Stream::null,
                                    .stderr_stream = Stream::null});
  ASSERT_TRUE(child);
  std::uint16_t port = 0;
  {
    LocalServer listener;
    port = static_cast<std::uint16_t>(std::stoi(listener.url("").substr(std::string("http://127.0.0.1:").size())));
    EXPECT_EQ(port_holder(port, ::getpid()), PortHolder::process);
    EXPECT_EQ(port_holder(port, child->pid()), PortHolder::other) << "a child of ours that does not hold it";
    EXPECT_EQ(port_holder(port, 0), PortHolder::other);
  }
  EXPECT_EQ(port_holder(port, ::getpid()), PortHolder::nobody);
  child->kill_group();
  child->wait();
}

// One address that connections to 127.0.0.1 reach when a socket listens on it.
struct ReachingAddress {
  const char* name;
  const char* test_name;
  int family;
  const char* address;
  bool v6_only;
};

void PrintTo(const ReachingAddress& where, std::ostream* out) { *out << where.name; }

// A socket of this process listening on `where` at a port of the system's choice; why not, when
// the system cannot set it up.
class Listener {
 public:
  explicit Listener(const ReachingAddress& where) {
    fd_ = ::socket(where.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      why_not_ = std::strerror(errno);
      return;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (where.family == AF_INET6) {
      const int only = where.v6_only ? 1 : 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, where.address, &address->sin6_addr);
      length = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      ::inet_pton(AF_INET, where.address, &address->sin_addr);
      length = sizeof *address;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      why_not_ = std::strerror(errno);
      return;
    }
    port_ = ntohs(where.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& why_not() const { return why_not_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string why_not_;
};

class PortHolderAddress : public ::testing::TestWithParam<ReachingAddress> {};

// Every address that 127.0.0.1 reaches counts: a listener on any of them is found, and it is
// this process's and no other's.
TEST_P(PortHolderAddress, FindsTheListenerThatLoopbackReaches) {
  const Listener listener(GetParam());
  if (!listener.why_not().empty()) {
    GTEST_SKIP() << "this system cannot listen on " << GetParam().name << ": " << listener.why_not();
  }
  EXPECT_EQ(port_holder(listener.port(), ::getpid()), PortHolder::process);
  EXPECT_EQ(port_holder(listener.port(), 0), PortHolder::other);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PortHolderAddress,
    ::testing::Values(ReachingAddress{"127.0.0.1", "Loopback", AF_INET, "127.0.0.1", false},
                      ReachingAddress{"0.0.0.0", "AnyIPv4", AF_INET, "0.0.0.0", false},
                      ReachingAddress{":: (dual-stack)", "AnyIPv6", AF_INET6, "::", false},
                      // The tables do not tell an IPv6-only wildcard apart: it counts as well.
                      ReachingAddress{":: (IPv6 only)", "AnyIPv6Only", AF_INET6, "::", true},
                      ReachingAddress{"::ffff:127.0.0.1", "MappedLoopback", AF_INET6, "::ffff:127.0.0.1", false}),
    [](const ::testing::TestParamInfo<ReachingAddress>& row) { return std::string(row.param.test_name); });
#endif

}  // namespace
}  // namespace parloom::core
