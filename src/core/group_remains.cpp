/*
 * Tracks processes of a group other than its leader through open handles, waits for them to end
 * and kills those left at a deadline. Members come from a scan of /proc or from a caller's earlier
 * record, and each is checked again once its handle is open, because a pid may change hands in
 * between. The object owns the handles it keeps and closes each once.
 */
#include "core/group_remains.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "core/process.h"
#include "core/process_identity.h"

namespace parloom::core {
// A zero timeout makes this a query, not a wait: a process handle polls readable once its process
// has ended.
bool held_has_ended(int handle) {
  pollfd fd{handle, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void signal_held(int handle, int signal) {
#ifdef SYS_pidfd_send_signal
  ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0);
#else
  (void)handle;
  (void)signal;
#endif
}

std::vector<Member> members_of(pid_t group) {
  std::vector<Member> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "412" passes, while "self" and "41x" do not. The leader,
    // whose pid equals the group, is left out.
    if (error != std::errc() || end != name.data() + name.size() || pid == group) continue;
    if (group_of(pid) != group) continue;
    if (const auto started = process_start(pid)) members.push_back({pid, *started});
  }
  return members;
}

// The start time tells a reused pid from the recorded process; one that is gone has no start time
// and so never matches.
bool still_in(const Member& member, pid_t group) {
  return group_of(member.pid) == group && process_start(member.pid) == member.started;
}

void GroupRemains::look(const OpenHandle& open_handle) {
  for (const auto& member : members_of(group_)) {
    const int handle = open_handle(member.pid);
    if (handle < 0) continue;
    // The order matters: a handle still running after the group was read proves that the pid was
    // not reused meanwhile, so the answer belongs to the held process.
    if (group_of(member.pid) == group_ && !held_has_ended(handle)) {
      members_.push_back({member.pid, handle});
    } else {
      ::close(handle);
    }
  }
}

bool GroupRemains::hold(const Member& member, const OpenHandle& open_handle) {
  if (group_ < 0 || member.pid <= 0 || member.pid == group_) return false;
  const int handle = open_handle(member.pid);
  if (handle < 0) return false;
  if (!still_in(member, group_) || held_has_ended(handle)) {
    ::close(handle);
    return false;
  }
  members_.push_back({member.pid, handle});
  return true;
}

GroupRemains::GroupRemains(GroupRemains&& other) noexcept { *this = std::move(other); }

GroupRemains& GroupRemains::operator=(GroupRemains&& other) noexcept {
  if (this != &other) {
    let_go();
    group_ = std::exchange(other.group_, -1);
    // Emptying the source keeps its destructor from closing the same handles again.
    members_ = std::exchange(other.members_, {});
  }
  return *this;
}

GroupRemains::~GroupRemains() { let_go(); }

void GroupRemains::let_go() {
  for (const auto& member : members_) ::close(member.handle);
  members_.clear();
}

bool GroupRemains::left(const OpenHandle& open_handle) {
  if (group_ < 0) return false;
  std::erase_if(members_, [](const Held& member) {
    if (!held_has_ended(member.handle)) return false;
    ::close(member.handle);
    return true;
  });
  // Scans again only when no held member runs, which finds children they started in the meantime.
  if (members_.empty()) look(open_handle);
  return !members_.empty();
}

void GroupRemains::end() {
  for (const auto& member : members_) {
    // One that left the group since it was held is no longer the run's.
    if (held_has_ended(member.handle) || group_of(member.pid) != group_) continue;
    ::kill(-group_, SIGKILL);
    // Reaches the held process even if it changed group after the check above.
    signal_held(member.handle, SIGKILL);
  }
  let_go();
}

void GroupRemains::end_at(std::chrono::steady_clock::time_point deadline, const OpenHandle& open_handle) {
  while (left(open_handle)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      end();
      return;
    }
    std::vector<pollfd> fds;
    for (const int handle : handles()) fds.push_back({handle, POLLIN, 0});
    ::poll(fds.data(), fds.size(), poll_wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

std::vector<int> GroupRemains::handles() const {
  std::vector<int> out;
  for (const auto& member : members_) out.push_back(member.handle);
  return out;
}

}  // namespace parloom::core
