// A run is followed to the end of its process group, not of its leader: a helper it started may
// live on in the group after the leader ended. What is left of the group is held process by
// process, by a descriptor that shows each one's end and signals it alone, so that nothing is
// signalled that cannot be shown to be still one of the run's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace parloom::core {

// What holds a process so that it can be told to be still the same one: a descriptor that shows
// when it ends and signals it alone (a pidfd), or -1 where the system has none, in which case it
// is never signalled.
using OpenHandle = std::function<int(pid_t)>;

// A process by its number and its start (in clock ticks after the system's start, as /proc has
// it), which a later process given the same number does not share.
struct Member {
  pid_t pid = 0;
  std::uint64_t started = 0;
  bool operator==(const Member&) const = default;
};

// The processes of the group `group` other than its leader, from /proc, each with its start.
std::vector<Member> members_of(pid_t group);

// Whether `member` still runs, in the group `group`.
bool still_in(const Member& member, pid_t group);

// Whether the process a handle holds has ended; and a signal to it alone, which cannot reach a
// later process of its number.
bool held_has_ended(int handle);
void signal_held(int handle, int signal);

// The running processes of the group `group` other than its leader, once the leader has ended.
class GroupRemains {
 public:
  GroupRemains() = default;
  explicit GroupRemains(pid_t group) : group_(group) {}
  GroupRemains(GroupRemains&& other) noexcept;
  GroupRemains& operator=(GroupRemains&& other) noexcept;
  GroupRemains(const GroupRemains&) = delete;
  GroupRemains& operator=(const GroupRemains&) = delete;
  ~GroupRemains();

  // Whether anything of the group is left: the processes held that ended are let go, and while
  // none is held the group is looked for in /proc (again, since one may have started another
  // before it ended). Its number is surely the run's while its leader is not reaped yet or a
  // process held is still in it; a number read from /proc is only taken once its handle is open
  // and the process it holds is still in the group.
  bool left(const OpenHandle& open_handle);
  // Holds `member`, a process of the group that someone who could tell knew by its start: once
  // its handle is open it is taken only while it is still that process and in the group. Whether
  // it was taken.
  bool hold(const Member& member, const OpenHandle& open_handle);
  // Ends what is held and still in the group, and the group while one of them is in it: a
  // process that left the group (a session of its own) is no longer the run's.
  void end();
  // Waits until nothing of the group is left or `deadline` comes, and ends what is left then.
  void end_at(std::chrono::steady_clock::time_point deadline, const OpenHandle& open_handle);
  // The descriptors held, which become readable as their processes end.
  std::vector<int> handles() const;
  // The processes held, each by its number and its handle.
  struct Held {
    pid_t pid;
    int handle;
  };
  const std::vector<Held>& held() const { return members_; }

 private:
  void look(const OpenHandle& open_handle);
  void let_go();

  pid_t group_ = -1;
  std::vector<Held> members_;
};

}  // namespace parloom::core
