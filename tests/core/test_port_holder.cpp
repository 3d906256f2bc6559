#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/port_holder.h"
#include "core/process.h"
#include "support/address_listener.h"
#include "support/local_server.h"

namespace parloom::core {
namespace {

using parloom::testing::AddressListener;
using parloom::testing::LocalAddress;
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
    const std::vector<pid_t> either{child->pid(), ::getpid()};
    EXPECT_EQ(port_holder(port, either), PortHolder::process) << "one of the processes asked about";
    EXPECT_EQ(port_holder(port, std::span(either).first(1)), PortHolder::other);
  }
  EXPECT_EQ(port_holder(port, ::getpid()), PortHolder::nobody);
  child->kill_group();
  child->wait();
}

// A local address a listener may take, whether the kernel hands it the connections to 127.0.0.1,
// and whether the port's holder counts it.
struct AddressRow {
  LocalAddress where;
  bool reached;
  bool counted;
};

void PrintTo(const AddressRow& row, std::ostream* out) { *out << row.where.name; }

class PortHolderAddress : public ::testing::TestWithParam<AddressRow> {};

// The table follows what the kernel routes: a listener that 127.0.0.1 reaches is found, and it is
// this process's and no other's; one it does not reach is nobody's, except the IPv6-only
// wildcard, which the system's tables do not tell apart from the dual-stack one.
TEST_P(PortHolderAddress, FollowsWhatTheKernelRoutesFromLoopback) {
  const AddressRow& row = GetParam();
  const AddressListener listener(row.where);
  if (!listener.why_not().empty()) {
    GTEST_SKIP() << "this system cannot listen on " << row.where.name << ": " << listener.why_not();
  }
  EXPECT_EQ(listener.reached_from_loopback(), row.reached) << "the kernel's routing";
  EXPECT_EQ(port_holder(listener.port(), ::getpid()), row.counted ? PortHolder::process : PortHolder::nobody);
  EXPECT_EQ(port_holder(listener.port(), 0), row.counted ? PortHolder::other : PortHolder::nobody);
}

std::vector<AddressRow> address_rows() {
  std::vector<AddressRow> rows;
  for (const auto& form : parloom::testing::loopback_reaching_forms) rows.push_back({form, true, true});
  rows.push_back({{":: (IPv6 only)", "AnyIPv6Only", AF_INET6, "::", true}, false, true});
  rows.push_back({{"127.0.0.2", "OtherLoopback", AF_INET, "127.0.0.2", false}, false, false});
  rows.push_back({{"127.1.2.3", "FarLoopback", AF_INET, "127.1.2.3", false}, false, false});
  rows.push_back({{"::1", "IPv6Loopback", AF_INET6, "::1", false}, false, false});
  rows.push_back({{"::ffff:127.0.0.2", "MappedOtherLoopback", AF_INET6, "::ffff:127.0.0.2", false}, false, false});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Addresses, PortHolderAddress, ::testing::ValuesIn(address_rows()),
                         [](const ::testing::TestParamInfo<AddressRow>& row) {
                           return std::string(row.param.where.test_name);
                         });
#endif

}  // namespace
}  // namespace parloom::core
