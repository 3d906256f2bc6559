// The model servers' fixed ports (8766-8768), which every test that runs a server there, listens
// there or decides by who listens there needs to itself, as do runs of these tests from other
// checkouts on this machine.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"

namespace parloom::testing {

// Whether something listens on the port, whether or not it answers.
inline bool model_port_taken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool bound = bind_to_loopback(fd, port);
  ::close(fd);
  return !bound;
}

// A test's hold on the ports: the lock that every such test takes, held until the claim goes,
// and then a wait of up to a minute and a half for the ports to be free of anything else (an
// application that runs its own servers). `why_not` is empty when the ports are the test's; else
// it says why the test cannot run, for GTEST_SKIP.
class ModelPortClaim {
 public:
  explicit ModelPortClaim(std::initializer_list<std::uint16_t> ports = {8766, 8767, 8768}) : ports_(ports) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    lock_ = ::open("/tmp/parloom-model-server-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_ < 0) {
      why_not_ = "the lock of the model server ports cannot be opened";
      return;
    }
    while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        why_not_ = "another run of these tests has held the model server ports for 90 s";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (taken() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (!taken()) return;
    std::string list;
    for (const auto p : ports_) list += (list.empty() ? "" : ", ") + std::to_string(p);
    why_not_ = "another program on this machine holds port " + list + "; this test needs it free";
  }
  ~ModelPortClaim() {
    if (lock_ >= 0) ::close(lock_);
  }
  ModelPortClaim(const ModelPortClaim&) = delete;
  ModelPortClaim& operator=(const ModelPortClaim&) = delete;

  const std::string& why_not() const { return why_not_; }

 private:
  bool taken() const { return std::ranges::any_of(ports_, model_port_taken); }

  std::vector<std::uint16_t> ports_;
  int lock_ = -1;
  std::string why_not_;
};

}  // namespace parloom::testing

// Claims the model ports for the rest of the test, or skips it saying why it cannot have them.
#define PARLOOM_CLAIM_MODEL_PORTS(...)                                                          \
  const ::parloom::testing::ModelPortClaim model_port_claim{__VA_ARGS__};                       \
  if (!model_port_claim.why_not().empty()) GTEST_SKIP() << model_port_claim.why_not()
