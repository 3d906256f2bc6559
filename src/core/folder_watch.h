// Tells a polling loop whether anything changed in the folders it looks into, so an idle loop
// can sleep until something does. Built on inotify; the loop still decides what to do, and
// without inotify every wait reports a change.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <vector>

namespace parloom::core {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches exactly `folders` from now on (not their subfolders). False when one of them could
  // not be watched, or sits on a network or FUSE file system whose changes inotify cannot see:
  // the caller must then look anyway.
  bool watch_exactly(const std::vector<std::filesystem::path>& folders);

  enum class Wake { changed, quiet, stopped };

  // Waits until `deadline` (stop-aware). `changed` when an event came since the last wait, or the
  // event queue overflowed, or a watched folder went away; with `sleep_while_quiet`, a wait that
  // saw no event goes on past the deadline until one comes (or the stop), and then waits on to the
  // next `period` step after `deadline`, so the loop keeps its rhythm.
  Wake wait(std::stop_token token, std::chrono::steady_clock::time_point& deadline,
            std::chrono::milliseconds period, bool sleep_while_quiet);

  bool available() const { return fd_ >= 0; }

 private:
  // Reads every queued event; true when any came (or the queue overflowed or a watch went).
  bool drain();

  int fd_ = -1;
  std::map<std::filesystem::path, int> watches_;
  bool lost_watch_ = false;
};

}  // namespace parloom::core
