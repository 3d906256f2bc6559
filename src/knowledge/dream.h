// The dream cycle: GBrain's maintenance run ("gbrain dream") over the local knowledge base, on
// request from the settings page and, when switched on, at most once in 20 hours from a
// background thread. Only one run goes at a time in this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/services.h"

namespace parloom::dream {

// dream-last-run: the start of the last real run, in seconds since the epoch.
std::filesystem::path last_run_path();
std::optional<std::int64_t> read_last_run();

// One run: the last five lines of GBrain's output, or the error text. A real run that started
// records its start in dream-last-run whatever its outcome; a dry run never does.
std::expected<std::string, std::string> run_dream_core(bool dry_run);
std::expected<std::string, std::string> run_dream(const core::AppHandle& app, bool dry_run);

// The status the settings page shows; members in this order: available, enabled, last_run.
core::ipc::Value dream_status();

// Scheduled runs come no sooner than this after the last real run.
inline constexpr std::int64_t min_seconds_between_runs = 72000;

// What one scheduled check did.
enum class Pass { disabled, not_installed, too_recent, busy, ran };

// One scheduled check at `now` (seconds since the epoch): runs GBrain when the setting is on,
// GBrain is installed for the runtime and the last real run is absent or old enough.
Pass scheduled_pass(std::int64_t now);

struct SchedulerTiming {
  std::chrono::milliseconds interval = std::chrono::hours(1);
};

// Starts the scheduler thread under `services`: the first check one interval after start, then
// one per interval. Returns at once.
void start_scheduler(core::AppHandle& app, core::Services& services, SchedulerTiming timing = {});

// The commands run_dream and dream_status.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::dream
