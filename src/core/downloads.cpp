#include "core/downloads.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <iterator>
#include <utility>
#include <vector>

namespace parloom::core {

Downloads::Transfer::Transfer(Transfer&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

Downloads::Transfer::~Transfer() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  // A child that still runs goes with its entry: it is killed and reaped.
  owner_->running_.erase(entry_);
}

OutputPipes Downloads::Transfer::take_output_pipes() {
  std::lock_guard lock(owner_->mutex_);
  return entry_->child.take_output_pipes();
}

std::optional<ExitStatus> Downloads::Transfer::try_wait() {
  std::lock_guard lock(owner_->mutex_);
  return entry_->child.try_wait();
}

ExitStatus Downloads::Transfer::wait() {
  // Polled rather than awaited, so that the end of the application can still stop the child.
  std::optional<ExitStatus> status;
  poll_until([&] { return (status = try_wait()).has_value(); });
  return *status;
}

bool Downloads::Transfer::stopped() {
  std::lock_guard lock(owner_->mutex_);
  return entry_->stopped;
}

void Downloads::Transfer::end() {
  std::lock_guard lock(owner_->mutex_);
  entry_->child.kill_group();
  entry_->child.wait();
}

std::expected<Downloads::Transfer, SpawnError> Downloads::start(const ProcessSpec& launch, std::filesystem::path file,
                                                                Partial partial) {
  std::lock_guard lock(mutex_);
  // Started under the lock, so that no transfer begins after the end of the application has
  // looked for the running ones.
  if (closed_) {
    const std::string program = launch.argv.empty() ? std::string() : launch.argv.front();
    return std::unexpected(SpawnError{program + ": " + std::strerror(ECANCELED), ECANCELED});
  }
  // Only Parloom uses what it fetches, and a clean exit ends every transfer too.
  ProcessSpec transfer = launch;
  transfer.ends_with_parloom = true;
  auto child = ChildProcess::spawn(transfer);
  if (!child) return std::unexpected(child.error());
  running_.push_back({.child = std::move(*child), .file = std::move(file), .partial = partial});
  return Transfer(*this, std::prev(running_.end()));
}

std::expected<RunResult, SpawnError> Downloads::run(const ProcessSpec& launch, std::filesystem::path file,
                                                    Partial partial, std::optional<std::chrono::milliseconds> time_limit) {
  auto transfer = start(launch, std::move(file), partial);
  if (!transfer) return std::unexpected(transfer.error());
  std::vector<OutputPipes> pipes;
  pipes.push_back(transfer->take_output_pipes());
  // Drained beside the wait, so that the limit also ends a child that keeps its output open.
  auto output = std::async(std::launch::async, [&pipes] { return read_to_end(pipes); });
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  std::optional<ExitStatus> status;
  RunResult result;
  if (!poll_until([&] { return (status = transfer->try_wait()).has_value(); }, deadline)) {
    transfer->end();
    status = transfer->try_wait();
    result.timed_out = true;
  }
  const auto drained = output.get();
  result.status = status.value_or(ExitStatus{});
  result.out = drained.front().out;
  result.err = drained.front().err;
  return result;
}

Downloads::Hold::Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), file_(other.file_) {}

Downloads::Hold::~Hold() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->held_.erase(file_);
}

Downloads::Hold Downloads::hold(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  held_.push_back(std::move(file));
  return Hold(*this, std::prev(held_.end()));
}

void Downloads::stop_for_exit() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& entry : running_) {
    if (entry.child.try_wait()) continue;
    entry.child.kill_group();
    entry.child.wait();
    entry.stopped = true;
    // Only now: a child still alive could otherwise create the file again. An unpack's is a
    // folder.
    if (entry.partial == Partial::removed) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.file, ignored);
    }
  }
  // Only their names go: an open file outlives its name, so an unpacking that reads one is ended
  // above with its own entry.
  for (const auto& file : held_) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

}  // namespace parloom::core
