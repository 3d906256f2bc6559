// The review digest: once a day or once a week, what went into the knowledge bases in that
// period (pushes and their two most used methods), with the open contradictions and follow-ups,
// as a notification and optionally a webhook message; also on request, and as a Markdown export.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/epoch_seconds.h"
#include "core/ipc.h"
#include "core/services.h"
#include "settings/settings.h"

namespace parloom::digest {

// 86400 seconds for exactly "daily", else a week.
std::int64_t period_seconds(std::string_view frequency);

// "{count} {noun} {period}." without any method, "… · Top: a, b" with the two most used ones
// (ties in the order first met, newest first); none when the period holds no successful push.
std::optional<std::string> build_summary(std::string_view frequency,
                                         std::int64_t now = core::now_epoch_seconds());

// The summary with the contradiction and follow-up blocks the settings ask for.
std::string append_blocks(const core::AppHandle& app, const settings::Settings& settings, std::string_view summary);

// Posts the digest when the settings have a webhook URL: none without one, else the outcome.
std::optional<std::expected<void, std::string>> deliver_digest_webhook(const settings::Settings& settings,
                                                                        std::string_view digest);

std::filesystem::path last_run_path();
std::optional<std::int64_t> read_last_run();
void write_last_run();

// What one scheduled check did.
enum class Check { disabled, baseline, not_due, nothing_new, sent };

// One scheduled check at `now` (seconds since the epoch).
Check scheduled_check(const core::AppHandle& app, std::int64_t now = core::now_epoch_seconds());

// The bodies of the commands.
std::string run_digest_now(const core::AppHandle& app);
std::expected<std::string, std::string> export_digest_markdown(const core::AppHandle& app);
// Members in this order: enabled, last_run (seconds or null), frequency.
core::ipc::Value digest_status();

struct SchedulerTiming {
  std::chrono::milliseconds interval = std::chrono::hours(1);
};

// Starts the digest thread under `services`: a check one interval after start, then one per
// interval. Returns at once.
void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing = {});

// The commands run_digest_now, export_digest_markdown and digest_status.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::digest
