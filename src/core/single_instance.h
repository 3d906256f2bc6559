// One running Parloom per data folder. The first launch listens on a local socket in a folder only the
// user can enter; a later launch hands its argument list and working directory over and ends.
// Only a peer of the same user is accepted, either way round.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parloom::core {

struct Handoff {
  std::vector<std::string> argv;
  std::string cwd;
};

// The running instance's claim, held until it is destroyed, and its end of the socket: takes
// hand-offs on a thread of its own. Without a socket (`socket_fd` -1) it holds the claim alone.
class InstanceListener {
 public:
  InstanceListener(int lock_fd, int socket_fd, std::filesystem::path socket_path);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  bool takes_handoffs() const;

  // One call per second launch, in the order their hand-offs arrive whole, on the listener's
  // thread. Peers are heard side by side, each for a few seconds at most from its connection on.
  void serve(std::function<void(Handoff)> on_handoff);

  // The instance is ending: no more hand-offs, the socket goes, and the lock file says so, so a
  // start from now on waits for the claim and then runs itself instead of handing its arguments
  // to an instance on its way out. The claim stays. Not for the listener's own thread.
  void stop_serving();

 private:
  void listen_loop(std::stop_token stop, const std::function<void(Handoff)>& on_handoff);

  int lock_fd_;
  int socket_fd_;
  std::filesystem::path socket_path_;
  int wake_[2] = {-1, -1};
  std::jthread thread_;
};

// Keeps the claim for the rest of the process's life: the system lets the lock go only when the
// process is gone, so no start takes the data folder while a thread of this one (a session's
// reader, a pool task at the end of its grace) may still write in it.
void keep_until_process_end(std::unique_ptr<InstanceListener> listener);

// Without a listener this start does not run: it handed over, another instance runs or is ending,
// or no claim can be made at all (then `error` names the folder and what the user can do).
struct InstanceClaim {
  std::unique_ptr<InstanceListener> listener;  // set: this process is the running instance
  bool handed_off = false;                     // set: the running instance took `launch`
  bool other_instance = false;                 // another instance runs, whether or not it took it
  bool still_ending = false;                   // it was ending, and still is after all the patience
  std::string error;       // no claim, or a claim without hand-offs, or not handed off: why
  std::string passed_over;  // the socket folder was refused and why; the claim folder serves
};

// How long a start waits for an instance that is ending to let its claim go.
inline constexpr std::chrono::milliseconds ending_patience = std::chrono::seconds(30);

// "$XDG_RUNTIME_DIR/<identifier>", or "/tmp/<identifier>-<uid>" without a runtime folder.
std::filesystem::path instance_dir(std::string_view identifier);

// Becomes the running instance of a data folder, or hands `launch` to the one that runs. The
// claim is a lock in `claim_dir`, an absolute folder inside the data folder (both made private),
// so every launch on that data folder meets the same lock whatever its environment says; it is
// held for the whole run, whatever becomes of the socket. The running instance listens in
// `socket_dir` under a name of its data folder's own and names its socket in the lock file, where
// later launches find it; when `socket_dir` is refused (not ours alone, another program's socket
// in the way), it listens in `claim_dir` and `passed_over` says why. A path too long for a
// socket's address is reached through its folder's descriptor. When neither serves it holds the
// claim without taking hand-offs, and later launches end. A socket left behind by a crashed
// instance is replaced; one that answers is never removed. A start that finds the instance ending
// waits up to `patience` for its claim and then becomes the instance.
InstanceClaim claim_instance(const std::filesystem::path& claim_dir, const std::filesystem::path& socket_dir,
                             const Handoff& launch, std::chrono::milliseconds patience = ending_patience);

// The wire form of a hand-off, and its reading (none for anything malformed).
std::string encode_handoff(const Handoff& handoff);
std::optional<Handoff> decode_handoff(std::string_view bytes);

}  // namespace parloom::core
