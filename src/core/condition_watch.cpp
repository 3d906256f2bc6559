#include "core/condition_watch.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.h"

namespace parloom::core::condition_watch {
namespace {

struct Watched {
  Condition condition;
  std::optional<std::string> ended_for;
};

struct Watching {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, Watched> runs;
  bool looking = false;  // the thread runs
};

Watching& watching() {
  // Never destroyed: a run may be forgotten while the process ends.
  static auto& state = *new Watching;
  return state;
}

// Asks every watched run that goes on yet, outside the lock (a condition may take a while), and
// ends each that must end, under it: a run forgotten meanwhile may be reaped already.
void look_once(Watching& state, std::unique_lock<std::mutex>& lock) {
  std::vector<std::pair<pid_t, Condition>> asked;
  for (const auto& [pid, run] : state.runs) {
    if (!run.ended_for) asked.emplace_back(pid, run.condition);
  }
  lock.unlock();
  std::vector<std::pair<pid_t, std::string>> ending;
  for (const auto& [pid, condition] : asked) {
    try {
      if (auto reason = condition()) ending.emplace_back(pid, std::move(*reason));
    } catch (...) {
      // A condition that cannot be asked this time is asked again at the next look.
    }
  }
  lock.lock();
  for (auto& [pid, reason] : ending) {
    const auto it = state.runs.find(pid);
    if (it == state.runs.end() || it->second.ended_for) continue;
    it->second.ended_for = std::move(reason);
    kill_group_of(pid);
  }
}

void keep_looking(Watching& state) {
  std::unique_lock lock(state.mutex);
  while (true) {
    state.changed.wait(lock, [&] { return !state.runs.empty(); });
    if (state.changed.wait_for(lock, look_every, [&] { return state.runs.empty(); })) continue;
    look_once(state, lock);
  }
}

}  // namespace

void watch(pid_t pid, Condition condition) {
  Watching& state = watching();
  std::lock_guard lock(state.mutex);
  state.runs[pid] = Watched{std::move(condition), std::nullopt};
  if (!state.looking) {
    state.looking = true;
    std::thread([&state] { keep_looking(state); }).detach();
  }
  state.changed.notify_all();
}

std::optional<std::string> ended_for(pid_t pid) {
  Watching& state = watching();
  std::lock_guard lock(state.mutex);
  const auto it = state.runs.find(pid);
  return it == state.runs.end() ? std::nullopt : it->second.ended_for;
}

std::optional<std::string> forget(pid_t pid) {
  Watching& state = watching();
  std::lock_guard lock(state.mutex);
  const auto node = state.runs.extract(pid);
  state.changed.notify_all();
  return node.empty() ? std::nullopt : std::move(node.mapped().ended_for);
}

}  // namespace parloom::core::condition_watch
