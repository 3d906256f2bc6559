// Tells a polling loop whether anything changed in the folders it looks into, so an idle loop
// can sleep until something does. Built on inotify; the loop still decides what to do, and
// without inotify every wait reports a change.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <stop_token>
#include <vector>

namespace parloom::core {

class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // A pass names every folder it looks into with `add`, before it looks; folders not named
  // between `begin_pass` and `end_pass` are no longer watched. `add` is false when the folder
  // could not be watched, or sits on a network or FUSE file system whose changes made elsewhere
  // inotify cannot see: the caller must then look anyway.
  void begin_pass();
  bool add(const std::filesystem::path& folder);
  void end_pass();

  // The pass itself moved `name` out of `folder`: that event is no change to look at.
  void ignore_move(const std::filesystem::path& folder, const std::string& name);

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
  std::set<std::filesystem::path> named_;
  std::set<std::pair<int, std::string>> own_moves_;
  bool lost_watch_ = false;
};

}  // namespace parloom::core
