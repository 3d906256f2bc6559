// A one-request-at-a-time HTTP server on 127.0.0.1 that records what it was sent, for the
// webhook posts that curl makes.
#pragma once

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scoped_env.h"

namespace parloom::testing {

// curl would send loopback posts to a proxy named in the environment.
inline void without_proxies(ScopedEnv& env) {
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.unset(proxy);
  }
}

class LocalServer {
 public:
  struct Request {
    std::string head;
    std::string body;
  };

  LocalServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The status line's code of the next answers; 0: never answer.
  void answer_with(int status) { status_ = status; }
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    std::array<char, 65536> buffer{};
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    while (head_end == std::string::npos || data.size() < head_end + 4 + body_length) {
      const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      data.append(buffer.data(), static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const auto at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) body_length = std::stoul(data.substr(at + 16));
      }
    }
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4, body_length)});
    }
    const int status = status_;
    if (status == 0) {
      while (::recv(connection, buffer.data(), buffer.size(), 0) > 0) {
      }
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n"
                              "Location: http://127.0.0.1:1/\r\nConnection: close\r\n\r\nok";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> status_{200};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace parloom::testing
