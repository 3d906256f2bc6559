#include "core/group_remains.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "core/process.h"
#include "core/process_identity.h"

namespace parloom::core {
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

void GroupRemains::look(const OpenHandle& open_handle) {
  const pid_t group = group_;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid == group) continue;
    if (group_of(pid) != group) continue;
    const int handle = open_handle(pid);
    if (handle < 0) continue;
    if (group_of(pid) == group && !held_has_ended(handle)) {
      members_.push_back({pid, handle});
    } else {
      ::close(handle);
    }
  }
}

GroupRemains::GroupRemains(GroupRemains&& other) noexcept { *this = std::move(other); }

GroupRemains& GroupRemains::operator=(GroupRemains&& other) noexcept {
  if (this != &other) {
    let_go();
    group_ = std::exchange(other.group_, -1);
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
  if (members_.empty()) look(open_handle);
  return !members_.empty();
}

void GroupRemains::end() {
  for (const auto& member : members_) {
    if (held_has_ended(member.handle)) continue;
    if (group_of(member.pid) == group_) ::kill(-group_, SIGKILL);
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
