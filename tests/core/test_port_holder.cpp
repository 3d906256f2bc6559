#include <gtest/gtest.h>

#include <unistd.h>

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
#endif

}  // namespace
}  // namespace parloom::core
