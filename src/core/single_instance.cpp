#include "core/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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
constexpr auto message_patience = 3s;
// Peers heard at once; more wait to be accepted until one of them is done with.
constexpr std::size_t max_peers = 32;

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
// ours with other rights than 0700 is made private again, as the data folder is. Through the
// folder itself, never a link put in its place.
void close_own_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0700) {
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

bool fits_an_address(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

// An address for the socket at `path`, however long the path. One too long for an address is
// reached through a descriptor of its folder, as /proc/self/fd/N/<name>, which the system resolves
// to the folder itself: a long home keeps its socket in its own private folder, and nothing
// changes the working folder that the process's other threads share. Held for a bind or connect.
class SocketAddress {
 public:
  explicit SocketAddress(const fs::path& path) {
    if (fits_an_address(path.string())) {
      set(path.string());
      return;
    }
#ifdef __linux__
    folder_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return;
    const std::string through = "/proc/self/fd/" + std::to_string(folder_fd_) + "/" + path.filename().string();
    if (fits_an_address(through)) set(through);
#endif
  }
  ~SocketAddress() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  bool usable() const { return usable_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  void set(const std::string& path) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    usable_ = true;
  }

  sockaddr_un address_{};
  int folder_fd_ = -1;
  bool usable_ = false;
};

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

int connect_to(const fs::path& path) {
  const SocketAddress address(path);
  if (!address.usable()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address.get(), address.size()) == 0) return fd;
  ::close(fd);
  return -1;
}

// What the lock file says of the running instance: where its socket is, that it has none, that it
// is ending, or nothing yet while it is still placing its socket.
struct Named {
  enum class Kind { nothing, socket, no_socket, ending } kind = Kind::nothing;
  fs::path socket;
};

// Written in the lock file by an instance that holds the claim but could place no socket, and by
// one that has stopped taking hand-offs on its way out.
constexpr std::string_view no_socket = "none";
constexpr std::string_view ending = "ending";

Named named_in(int lock_fd) {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::pread(lock_fd, buffer.data(), buffer.size(), 0);
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer == no_socket) return {.kind = Named::Kind::no_socket};
  if (buffer == ending) return {.kind = Named::Kind::ending};
  return {.kind = Named::Kind::socket, .socket = fs::path(buffer)};
}

enum class Answer { taken, not_taken, refused };

struct Conversation {
  Answer answer;
  std::string error;
};

// Hands `launch` to the instance listening on `fd`. A listener that closes without an answer
// took nothing: it is on its way out, and the lock file is about to say so.
Conversation hand_over_on(int fd, const Handoff& launch) {
  set_patience(fd, answer_patience);
  if (!peer_is_same_user(fd)) return {Answer::refused, "the instance socket belongs to another user"};
  if (!write_all(fd, encode_handoff(launch)) || ::shutdown(fd, SHUT_WR) != 0) {
    return {Answer::not_taken, "hand-off not sent: " + system_text(errno)};
  }
  if (read_to_end(fd) != "ok") return {Answer::not_taken, "the running instance did not take the hand-off"};
  return {Answer::taken, {}};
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

// A place for the socket, or why it cannot serve: ours alone, and one a socket can be bound in.
std::expected<fs::path, std::string> socket_place(const fs::path& dir, const std::string& name) {
  if (auto ready = ensure_private_dir(dir); !ready) return std::unexpected(ready.error());
  const fs::path socket_path = dir / name;
  if (!SocketAddress(socket_path).usable()) {
    return std::unexpected(socket_path.string() + ": path too long for a socket");
  }
  return socket_path;
}

// A listening socket at `path`. A socket file there that nobody answers on is what a crashed
// instance left; one that answers belongs to a running program and stays.
std::expected<int, std::string> listen_at(const fs::path& path) {
  if (const int live = connect_to(path); live >= 0) {
    ::close(live);
    return std::unexpected(path.string() + ": another program listens there");
  }
  ::unlink(path.c_str());
  // Not blocking: the listener takes every waiting peer at once and then goes back to hearing them.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected("socket: " + system_text(errno));
  const auto fail = [&](const std::string& what) {
    const std::string text = what + ": " + system_text(errno);
    ::close(fd);
    return std::unexpected(text);
  };
  if (const SocketAddress address(path); ::bind(fd, address.get(), address.size()) != 0) {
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

// Takes the claim whose lock `lock_fd` now holds.
InstanceClaim take_claim(int lock_fd, const fs::path& claim_dir, const fs::path& socket_dir) {
  // What a crashed or ended instance named is no longer there.
  static_cast<void>(::ftruncate(lock_fd, 0));
  return serve_claim(lock_fd, {socket_dir, claim_dir}, socket_name_for(claim_dir));
}

// No claim can be made, so this start does not run: `why`, naming what stands in the way, and
// what the user can do about it.
InstanceClaim no_claim(const std::string& why, const std::string& remedy) { return {.error = why + ". " + remedy}; }

// The claim folder is there but not ours alone: a link or no folder, another user's (after a
// start under sudo, say), or ours but open to others and not to be closed.
InstanceClaim foreign_claim_folder(const fs::path& claim_dir) {
  const std::string named = claim_dir.string() + ": ";
  struct stat info {};
  if (::lstat(claim_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return no_claim(named + "a link or no folder", "Remove it and start Parloom again, which makes the folder anew");
  }
  if (info.st_uid != ::geteuid()) {
    return no_claim(named + "another user's folder, as a start under sudo leaves it",
                    "Start Parloom as the user it belongs to, or remove it with sudo and start Parloom again, "
                    "which makes it anew");
  }
  return no_claim(named + "open to others, and its rights cannot be changed",
                  "Make it a folder of yours alone (chmod 700; an immutable folder: chattr -i) or remove it, "
                  "then start Parloom again");
}

InstanceClaim unmade_claim_folder(const fs::path& claim_dir, int error) {
  return no_claim(claim_dir.string() + ": " + system_text(error),
                  "Make sure that you can write in " + claim_dir.parent_path().string() +
                      ", then start Parloom again");
}

InstanceClaim unmade_lock_file(const fs::path& lock_path, int error) {
  if (error == ELOOP) return no_claim(lock_path.string() + ": a link", "Remove it and start Parloom again");
  const std::string folder = lock_path.parent_path().string();
  return no_claim(lock_path.string() + ": " + system_text(error),
                  "Make sure that you can write in " + folder + " (an immutable folder: chattr -i " + folder +
                      ") or remove that folder, then start Parloom again");
}

InstanceClaim unlockable(const fs::path& lock_path, int error) {
  return no_claim(lock_path.string() + ": cannot be locked: " + system_text(error),
                  "Keep the data folder on a file system that takes locks");
}

// One try at the socket the lock file names; none while there is none to reach.
std::optional<Conversation> hand_over_to(const Named& named, const Handoff& launch) {
  if (named.kind != Named::Kind::socket) return std::nullopt;
  const int fd = connect_to(named.socket);
  if (fd < 0) return std::nullopt;
  Conversation conversation = hand_over_on(fd, launch);
  ::close(fd);
  return conversation;
}

// Takes the claim once the lock is free, or hands `launch` to the running instance. One that is
// ending is waited for (up to `patience`), and this start becomes the instance when it is gone.
InstanceClaim claim_or_hand_over(int lock_fd, const fs::path& claim_dir, const fs::path& socket_dir,
                                 const Handoff& launch, std::chrono::milliseconds patience) {
  constexpr auto step = 50ms;
  // The running instance may still be binding its socket and naming it.
  auto waited_for_socket = 0ms;
  auto waited_for_end = 0ms;
  std::string not_taken;
  const auto ended = [&](std::string error) {
    ::close(lock_fd);
    return InstanceClaim{.other_instance = true, .error = std::move(error)};
  };
  while (true) {
    // The lock lives as long as the running instance's process, and a crash releases it.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return take_claim(lock_fd, claim_dir, socket_dir);
    if (errno != EWOULDBLOCK) {
      const int error = errno;
      ::close(lock_fd);
      return unlockable(claim_dir / "instance.lock", error);
    }
    const Named named = named_in(lock_fd);
    if (named.kind == Named::Kind::no_socket) return ended("the running instance takes no starts from elsewhere");
    if (named.kind == Named::Kind::ending) {
      if (waited_for_end >= patience) {
        auto claim = ended("the running instance is still ending; start Parloom again in a moment");
        claim.still_ending = true;
        return claim;
      }
      waited_for_end += step;
    } else {
      if (const auto conversation = hand_over_to(named, launch)) {
        if (conversation->answer == Answer::taken) {
          ::close(lock_fd);
          return {.handed_off = true, .other_instance = true};
        }
        if (conversation->answer == Answer::refused) return ended(conversation->error);
        not_taken = conversation->error;
      }
      if (waited_for_socket >= connect_patience) {
        return ended(not_taken.empty() ? "the running instance does not answer" : not_taken);
      }
      waited_for_socket += step;
    }
    std::this_thread::sleep_for(step);
  }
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

InstanceClaim claim_instance(const fs::path& claim_dir, const fs::path& socket_dir, const Handoff& launch,
                             std::chrono::milliseconds patience) {
  // A relative folder would count from each launch's own folder, so launches would not meet.
  if (!claim_dir.is_absolute()) return {.error = claim_dir.string() + ": not an absolute folder"};
  // A failure shows in making the claim folder.
  static_cast<void>(make_private_dir(claim_dir.parent_path()));
  close_own_folder(claim_dir);
  if (::mkdir(claim_dir.c_str(), 0700) != 0 && errno != EEXIST) return unmade_claim_folder(claim_dir, errno);
  if (!is_private_dir(claim_dir)) return foreign_claim_folder(claim_dir);
  const fs::path lock_path = claim_dir / "instance.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return unmade_lock_file(lock_path, errno);
  return claim_or_hand_over(lock_fd, claim_dir, socket_dir, launch, patience);
}

InstanceListener::InstanceListener(int lock_fd, int socket_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), socket_path_(std::move(socket_path)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

InstanceListener::~InstanceListener() {
  stop_serving();
  for (int fd : {wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::close(lock_fd_);
}

void InstanceListener::stop_serving() {
  // Nothing the listener accepts from here on is taken; a start that meets it waits for the claim.
  thread_.request_stop();
  static_cast<void>(name_in_lock_file(lock_fd_, ending));
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
  }
  if (socket_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(socket_fd_);
    socket_fd_ = -1;
  }
}

void keep_until_process_end(std::unique_ptr<InstanceListener> listener) {
  // Never destroyed, so not even the end of `main` lets the claim go before the process is gone.
  static auto& kept = *new std::vector<std::unique_ptr<InstanceListener>>;
  static auto& guard = *new std::mutex;
  std::lock_guard lock(guard);
  kept.push_back(std::move(listener));
}

bool InstanceListener::takes_handoffs() const { return socket_fd_ >= 0; }

void InstanceListener::serve(std::function<void(Handoff)> on_handoff) {
  if (!takes_handoffs()) return;
  thread_ = std::jthread([this, on_handoff = std::move(on_handoff)](std::stop_token stop) {
    listen_loop(stop, on_handoff);
  });
}

void InstanceListener::listen_loop(std::stop_token stop, const std::function<void(Handoff)>& on_handoff) {
  // Every peer is heard at once and has its whole message's time from its connection on, so one
  // that sends slowly, or not at all, holds up neither the starts after it nor the exit.
  struct Peer {
    int fd;
    std::string message;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Peer> peers;
  const auto drop = [&peers](std::size_t i) {
    ::close(peers[i].fd);
    peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // Whether the peer at `i` is done with, whole or not; a whole message is taken and answered.
  const auto hear = [&](std::size_t i) {
    Peer& peer = peers[i];
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(peer.fd, buffer, sizeof buffer);
      if (n > 0) {
        peer.message.append(buffer, static_cast<std::size_t>(n));
        if (peer.message.size() > max_message) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      if (auto handoff = decode_handoff(peer.message)) {
        on_handoff(std::move(*handoff));
        constexpr std::string_view ok = "ok";
        static_cast<void>(::send(peer.fd, ok.data(), ok.size(), MSG_NOSIGNAL));
      }
      return true;
    }
  };
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({socket_fd_, static_cast<short>(peers.size() < max_peers ? POLLIN : 0), 0});
    fds.push_back({wake_[0], POLLIN, 0});
    int timeout = wake_[0] >= 0 ? -1 : 200;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& peer : peers) {
      fds.push_back({peer.fd, POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
      const int wait = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    const auto heard = std::chrono::steady_clock::now();
    for (std::size_t i = peers.size(); i-- > 0;) {
      const bool ready = (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if ((ready && hear(i)) || heard >= peers[i].deadline) drop(i);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    while (peers.size() < max_peers) {
      const int peer = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (peer < 0) break;
      if (!peer_is_same_user(peer)) {
        ::close(peer);
        continue;
      }
      peers.push_back({.fd = peer, .message = {}, .deadline = std::chrono::steady_clock::now() + message_patience});
    }
  }
  while (!peers.empty()) drop(peers.size() - 1);
}

}  // namespace parloom::core
