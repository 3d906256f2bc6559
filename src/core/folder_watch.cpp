#include "core/folder_watch.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "core/process.h"

namespace parloom::core {
namespace {

constexpr std::uint32_t event_mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY |
                                     IN_ATTRIB | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose changes made elsewhere never reach inotify.
bool remote_file_system(const std::filesystem::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

// An eventfd that a stop request makes readable, for the length of one wait.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token token)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(token, [this] { signal(); }) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  int fd() const { return fd_; }

 private:
  void signal() {
    const std::uint64_t one = 1;
    if (fd_ >= 0) static_cast<void>(::write(fd_, &one, sizeof one));
  }
  int fd_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

FolderWatch::FolderWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void FolderWatch::begin_pass() { named_.clear(); }

bool FolderWatch::add(const std::filesystem::path& folder) {
  if (fd_ < 0) return false;
  named_.insert(folder);
  // Asked every pass: a folder made anew has a new inode, and adding it again gives the live watch.
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), event_mask);
  if (wd < 0) {
    watches_.erase(folder);
    return false;
  }
  watches_[folder] = wd;
  return !remote_file_system(folder);
}

void FolderWatch::end_pass() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (named_.contains(it->first)) {
      ++it;
      continue;
    }
    // Another path may name the same folder and so share its watch.
    const int wd = it->second;
    it = watches_.erase(it);
    const bool shared = std::any_of(watches_.begin(), watches_.end(), [wd](const auto& w) { return w.second == wd; });
    if (!shared && fd_ >= 0) ::inotify_rm_watch(fd_, wd);
  }
}

void FolderWatch::ignore_move(const std::filesystem::path& folder, const std::string& name) {
  const auto it = watches_.find(folder);
  if (it != watches_.end()) own_moves_.emplace(it->second, name);
}

bool FolderWatch::drain() {
  bool changed = false;
  bool overflowed = false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      // What a watch given up on says last, its IN_IGNORED among it, is no change.
      const int wd = event->wd;
      if (std::none_of(watches_.begin(), watches_.end(), [wd](const auto& w) { return w.second == wd; })) continue;
      if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost_watch_ = true;
      if ((event->mask & IN_MOVED_FROM) && event->len > 0 && own_moves_.erase({event->wd, std::string(event->name)}) > 0) {
        continue;
      }
      changed = true;
    }
  }
  // Moves the pass announced and did not see yet stay expected only until the queue is empty.
  own_moves_.clear();
  return changed || overflowed;
}

FolderWatch::Wake FolderWatch::wait(std::stop_token token, std::chrono::steady_clock::time_point& deadline,
                                    std::chrono::milliseconds period, bool sleep_while_quiet) {
  using clock = std::chrono::steady_clock;
  StopSignal stop(token);
  if (token.stop_requested()) return Wake::stopped;
  bool changed = fd_ < 0;
  for (;;) {
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    const bool past = clock::now() >= deadline;
    const bool forever = past && sleep_while_quiet && !changed;
    if (past && !forever) break;
    const int timeout = forever ? -1
                                : poll_wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()) +
                                            std::chrono::milliseconds(1));
    // While time is left, an event only needs noting; it is read at the deadline.
    const nfds_t count = fd_ >= 0 && (forever || !changed) ? 2 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (token.stop_requested()) return Wake::stopped;
    if (count == 2 && (fds[1].revents & POLLIN)) {
      changed = drain() || changed;
      if (forever) {
        while (deadline <= clock::now()) deadline += period;
      }
    }
  }
  if (fd_ >= 0) changed = drain() || changed;
  if (std::exchange(lost_watch_, false)) changed = true;
  return changed ? Wake::changed : Wake::quiet;
}

}  // namespace parloom::core
