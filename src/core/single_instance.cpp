#include "core/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/environment.h"
#include "core/files.h"
#include "core/private_temp.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view magic = "parloom-handoff-1\n";
constexpr std::size_t max_message = 1 << 20;
constexpr auto connect_patience = 5s;
// A second launch waits for the running instance's answer; the running instance gives a peer
// only a short while, so a silent one cannot hold up later launches or the exit.
constexpr auto answer_patience = 10s;
constexpr auto message_patience = 2s;

std::string system_text(int error) { return std::strerror(error); }

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Arguments are bytes, not text: a path that is not UTF-8 arrives unchanged.
void append_piece(std::string& out, std::string_view piece) {
  append_u32(out, static_cast<std::uint32_t>(piece.size()));
  out += piece;
}

std::optional<std::uint32_t> read_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  in.remove_prefix(4);
  return value;
}

std::optional<std::string> read_piece(std::string_view& in) {
  const auto size = read_u32(in);
  if (!size || *size > in.size()) return std::nullopt;
  std::string piece(in.substr(0, *size));
  in.remove_prefix(*size);
  return piece;
}

// The folder must be ours alone: a real folder (not a link), owned by us, closed to everyone else.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(dir.string() + ": " + system_text(errno));
  }
  if (!is_private_dir(dir)) return std::unexpected(dir.string() + ": not a folder of this user alone");
  return {};
}

// The claim folder may come back from a backup or a copy with the rights of any folder: one of
// ours that others may only look into is closed again, as the data folder is. Through the folder
// itself, never a link put in its place.
void close_own_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
    static_cast<void>(::fchmod(fd, 0700));
  }
  ::close(fd);
}

bool peer_is_same_user(int fd) {
#ifdef SO_PEERCRED
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_patience(int fd, std::chrono::seconds patience) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(patience.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Everything the peer sends until it closes its side; none past the size bound or on an error.
std::optional<std::string> read_to_end(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > max_message) return std::nullopt;
  }
}

int connect_to(const sockaddr_un& address) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// What the lock file says of the running instance's socket: where it is, that there is none, or
// nothing yet while the instance is still placing it.
struct NamedSocket {
  std::optional<sockaddr_un> address;
  bool none = false;
};

// Written in the lock file by an instance that holds the claim but could place no socket.
constexpr std::string_view no_socket = "none";

NamedSocket named_socket(int lock_fd) {
  char buffer[sizeof(sockaddr_un::sun_path)];
  const ssize_t n = ::pread(lock_fd, buffer, sizeof buffer, 0);
  if (n <= 0) return {};
  const std::string named(buffer, static_cast<std::size_t>(n));
  if (named == no_socket) return {.none = true};
  return {.address = socket_address(fs::path(named))};
}

InstanceClaim hand_over(int lock_fd, const Handoff& launch) {
  // The running instance may still be binding its socket and naming it.
  int fd = -1;
  bool none = false;
  for (auto waited = 0ms; fd < 0 && !none && waited < connect_patience; waited += 50ms) {
    const NamedSocket named = named_socket(lock_fd);
    none = named.none;
    if (named.address) fd = connect_to(*named.address);
    if (fd < 0 && !none) std::this_thread::sleep_for(50ms);
  }
  ::close(lock_fd);
  if (none) return {.other_instance = true, .error = "the running instance takes no starts from elsewhere"};
  if (fd < 0) return {.other_instance = true, .error = "the running instance does not answer"};
  InstanceClaim claim{.other_instance = true};
  set_patience(fd, answer_patience);
  if (!peer_is_same_user(fd)) {
    claim.error = "the instance socket belongs to another user";
  } else if (!write_all(fd, encode_handoff(launch)) || ::shutdown(fd, SHUT_WR) != 0) {
    claim.error = "hand-off not sent: " + system_text(errno);
  } else if (read_to_end(fd) != "ok") {
    claim.error = "the running instance did not take the hand-off";
  } else {
    claim.handed_off = true;
  }
  ::close(fd);
  return claim;
}

// One data folder's socket name in a folder that other data folders' instances use too: a start
// on another data folder never meets, or replaces, this one's socket.
std::string socket_name_for(const fs::path& claim_dir) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : claim_dir.lexically_normal().string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("instance-") + hex + ".sock";
}

// A place for the socket, or why it cannot serve: ours alone, with room for the socket's path.
std::expected<fs::path, std::string> socket_place(const fs::path& dir, const std::string& name) {
  if (auto ready = ensure_private_dir(dir); !ready) return std::unexpected(ready.error());
  const fs::path socket_path = dir / name;
  if (!socket_address(socket_path)) return std::unexpected(socket_path.string() + ": path too long for a socket");
  return socket_path;
}

// A listening socket at `path`. A socket file there that nobody answers on is what a crashed
// instance left; one that answers belongs to a running program and stays.
std::expected<int, std::string> listen_at(const fs::path& path) {
  const sockaddr_un address = *socket_address(path);
  if (const int live = connect_to(address); live >= 0) {
    ::close(live);
    return std::unexpected(path.string() + ": another program listens there");
  }
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + system_text(errno));
  const auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + system_text(errno);
    ::close(fd);
    return std::unexpected(text);
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("bind " + path.string());
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    auto failed = fail("listen " + path.string());
    ::unlink(path.c_str());
    return failed;
  }
  return fd;
}

bool name_in_lock_file(int lock_fd, std::string_view named) {
  return ::ftruncate(lock_fd, 0) == 0 &&
         ::pwrite(lock_fd, named.data(), named.size(), 0) == static_cast<ssize_t>(named.size());
}

// Holding the lock: listens in the first of `dirs` that serves and names the socket in the lock
// file for later launches. Without any, the lock is kept all the same, so no later launch becomes
// a second instance; the lock file says that this one takes no hand-offs.
InstanceClaim serve_claim(int lock_fd, const std::vector<fs::path>& dirs, const std::string& name) {
  std::string refused;
  const auto note = [&refused](const std::string& why) { refused += (refused.empty() ? "" : "; ") + why; };
  for (const auto& dir : dirs) {
    auto path = socket_place(dir, name);
    if (!path) {
      note(path.error());
      continue;
    }
    auto fd = listen_at(*path);
    if (!fd) {
      note(fd.error());
      continue;
    }
    if (!name_in_lock_file(lock_fd, path->string())) {
      note("naming the socket: " + system_text(errno));
      ::close(*fd);
      ::unlink(path->c_str());
      continue;
    }
    return {.listener = std::make_unique<InstanceListener>(lock_fd, *fd, *path), .passed_over = refused};
  }
  static_cast<void>(name_in_lock_file(lock_fd, no_socket));
  return {.listener = std::make_unique<InstanceListener>(lock_fd, -1, fs::path()), .error = refused};
}

}  // namespace

std::string encode_handoff(const Handoff& handoff) {
  std::string out(magic);
  append_u32(out, static_cast<std::uint32_t>(handoff.argv.size()));
  append_piece(out, handoff.cwd);
  for (const auto& arg : handoff.argv) append_piece(out, arg);
  return out;
}

std::optional<Handoff> decode_handoff(std::string_view bytes) {
  if (!bytes.starts_with(magic)) return std::nullopt;
  bytes.remove_prefix(magic.size());
  const auto count = read_u32(bytes);
  auto cwd = read_piece(bytes);
  if (!count || !cwd || *count > bytes.size() / 4) return std::nullopt;
  Handoff handoff{.argv = {}, .cwd = std::move(*cwd)};
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = read_piece(bytes);
    if (!arg) return std::nullopt;
    handoff.argv.push_back(std::move(*arg));
  }
  if (!bytes.empty()) return std::nullopt;
  return handoff;
}

fs::path instance_dir(std::string_view identifier) {
  const auto runtime = env_var("XDG_RUNTIME_DIR");
  if (runtime && fs::path(*runtime).is_absolute()) return fs::path(*runtime) / identifier;
  return fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::geteuid()));
}

InstanceClaim claim_instance(const fs::path& claim_dir, const fs::path& socket_dir, const Handoff& launch) {
  // A relative folder would count from each launch's own folder, so launches would not meet.
  if (!claim_dir.is_absolute()) return {.error = claim_dir.string() + ": not an absolute folder"};
  // A failure shows in making the claim folder.
  static_cast<void>(make_private_dir(claim_dir.parent_path()));
  close_own_folder(claim_dir);
  if (auto ready = ensure_private_dir(claim_dir); !ready) return {.error = ready.error()};
  const fs::path lock_path = claim_dir / "instance.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return {.error = lock_path.string() + ": " + system_text(errno)};
  // The lock lives as long as the running instance, and a crash releases it.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return hand_over(lock_fd, launch);
  // What a crashed instance named is no longer there.
  static_cast<void>(::ftruncate(lock_fd, 0));
  return serve_claim(lock_fd, {socket_dir, claim_dir}, socket_name_for(claim_dir));
}

InstanceListener::InstanceListener(int lock_fd, int socket_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)) {
  if (::pipe(wake_) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  for (int fd : wake_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

InstanceListener::~InstanceListener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (socket_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(socket_fd_);
  }
  ::close(lock_fd_);
}

bool InstanceListener::takes_handoffs() const { return socket_fd_ >= 0; }

void InstanceListener::serve(std::function<void(Handoff)> on_handoff) {
  if (!takes_handoffs()) return;
  thread_ = std::jthread([this, on_handoff = std::move(on_handoff)](std::stop_token stop) {
    listen_loop(stop, on_handoff);
  });
}

void InstanceListener::listen_loop(std::stop_token stop, const std::function<void(Handoff)>& on_handoff) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, wake_[0] >= 0 ? -1 : 200) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int peer = ::accept(socket_fd_, nullptr, nullptr);
    if (peer < 0) continue;
    ::fcntl(peer, F_SETFD, FD_CLOEXEC);
    set_patience(peer, message_patience);
    if (peer_is_same_user(peer)) {
      const auto message = read_to_end(peer);
      if (auto handoff = message ? decode_handoff(*message) : std::nullopt) {
        on_handoff(std::move(*handoff));
        write_all(peer, "ok");
      }
    }
    ::close(peer);
  }
}

}  // namespace parloom::core
