// A one-request-at-a-time HTTP server on 127.0.0.1 that records what it was sent. A path given
// its own answer gets that; every other request gets the default status with "ok".
#pragma once

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "loopback_socket.h"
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
  struct Answer {
    int status = 200;
    std::string body;
    // Without a length the body ends with the connection, as a server that does not know it.
    bool send_length = true;
  };

  // On a port of the system's choice, or on `port` (see `listening`). The socket is this
  // process's alone: no child inherits it.
  explicit LocalServer(std::uint16_t port = 0) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = bind_to_loopback(listener_, port) && ::listen(listener_, 8) == 0;
    sockaddr_in address{};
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
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Whether the port could be had.
  bool listening() const { return listening_; }
  // The status line's code of the next answers; 0: never answer.
  void answer_with(int status) { status_ = status; }
  // The code of the first answer only, the next ones having `answer_with`'s.
  void answer_first_with(int status) { first_status_ = status; }
  void answer(const std::string& path, Answer answer) {
    const std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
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
    Answer chosen{status_, "ok"};
    {
      const std::lock_guard lock(mutex_);
      if (requests_.empty() && first_status_ != 0) chosen.status = first_status_;
      requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4, body_length)});
      const auto line_end = data.find("\r\n");
      const auto first_space = data.find(' ');
      const auto second_space = data.find(' ', first_space + 1);
      if (second_space < line_end) {
        const auto found = answers_.find(data.substr(first_space + 1, second_space - first_space - 1));
        if (found != answers_.end()) chosen = found->second;
      }
    }
    if (chosen.status == 0) {
      while (::recv(connection, buffer.data(), buffer.size(), 0) > 0) {
      }
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(chosen.status) + " X\r\n";
    if (chosen.send_length) head += "Content-Length: " + std::to_string(chosen.body.size()) + "\r\n";
    head += "Location: http://127.0.0.1:1/\r\nConnection: close\r\n\r\n";
    send_all(connection, head);
    // In pieces, so that a reader sees the body arrive over time.
    for (std::size_t at = 0; at < chosen.body.size(); at += 65536) {
      send_all(connection, std::string_view(chosen.body).substr(at, 65536));
    }
  }

  static void send_all(int connection, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  bool listening_ = false;
  std::atomic<int> status_{200};
  std::atomic<int> first_status_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, Answer> answers_;
  std::thread thread_;
};

}  // namespace parloom::testing
