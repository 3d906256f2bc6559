// A pipe whose write end a thread of its own fills with the given bytes and then closes, so a
// reader in the test can read more than a pipe holds. The reader may stop early; the rest is
// dropped.
#pragma once

#include <csignal>
#include <string>
#include <thread>
#include <unistd.h>

namespace parloom::testing {

class PipeFeed {
 public:
  explicit PipeFeed(std::string bytes) {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return;
    read_fd_ = fds[0];
    // A reader that stops early closes its end: the write fails instead of ending the test.
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    writer_ = std::thread([fd = fds[1], bytes = std::move(bytes)] {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~PipeFeed() {
    if (writer_.joinable()) writer_.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // The read end, for the reader to own and close.
  int read_fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

}  // namespace parloom::testing
