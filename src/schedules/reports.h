// Scheduled reports: questions to the default knowledge base, or its knowledge report, run at a
// set hour each day or week, kept as Markdown in Downloads and posted to a webhook.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/services.h"
#include "settings/settings.h"

namespace parloom::reports {

// The local moment as the schedule reads it: weekday 1 (Monday) … 7, hour 0–23, date YYYY-MM-DD.
struct NowFields {
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::string date;
};

// "%u", "%H" and "%F" from "/bin/date"; none when any run fails or a number does not parse.
std::optional<NowFields> now_fields();
// An unsigned 8-bit decimal with an optional "+" ("08" is 8).
std::optional<std::uint8_t> parse_u8(std::string_view text);

using LastRuns = std::map<std::string, std::string>;  // report id -> date of its last scheduled run

// Enabled, at this hour, on this weekday when its frequency is exactly "weekly", and not run
// today yet.
bool is_due(const settings::ScheduledReport& report, const NowFields& now, const LastRuns& last_runs);

// The text citations of an engine answer: texts as they are, objects by their first text member
// of title, slug, name, page, id; anything else left out.
std::vector<std::string> normalize_citations(std::string_view raw);
std::string format_report_markdown(std::string_view label, std::string_view question, std::string_view raw);

// Writes "parloom-bericht-{name}-{seconds}.md" into Downloads: its path, or the system's text.
std::expected<std::string, std::string> write_report_file(std::string_view label, std::string_view markdown);

struct DeliveryStatus {
  std::uint64_t when = 0;
  bool ok = false;
  std::string detail;
};
using Deliveries = std::map<std::string, DeliveryStatus>;

std::filesystem::path last_runs_path();
std::filesystem::path deliveries_path();
LastRuns read_last_runs();
// Sets these reports' dates in the stored map (read again under its lock) and writes it.
void record_last_runs(const LastRuns& ran);
Deliveries read_deliveries();
// Members in this order: when, ok, detail; reports by id.
core::ipc::Value deliveries_json(const Deliveries& deliveries);

// Posts the Markdown (cut to 3000 characters) and records the outcome under `id` in the delivery
// log; the post's outcome.
std::expected<void, std::string> deliver_webhook(std::string_view id, std::string_view url,
                                                 std::string_view markdown);

// One scheduled run against the knowledge base `profile`; its outcomes are notifications titled
// with the report's label.
void run_report(const core::AppHandle& app, const settings::ScheduledReport& report, std::string_view profile);

// One scheduled check: runs the due reports in list order and records today for each. The ids
// that ran.
std::vector<std::string> scheduled_pass(const core::AppHandle& app);

struct RunNowRequest {
  std::string profile;
  std::string id;
  std::string label;
  std::string question;
  std::string webhook_url;
  std::string kind;
  std::string frequency;
};

// The immediate run from the settings page: no notification, no last-run entry, its webhook
// outcome logged. {path, webhook_ok (null without webhook), webhook_detail}.
std::expected<core::ipc::Value, std::string> run_report_now(const core::AppHandle& app, const RunNowRequest& request);

struct SchedulerTiming {
  std::chrono::milliseconds first = std::chrono::hours(1);
  std::chrono::milliseconds interval = std::chrono::hours(1);
};

// Starts the report thread under `services`: the first check after `first`, then on a fixed grid
// of intervals from it (a long pass shortens the next sleep, never below zero).
void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing = {});

// The commands run_report_now and report_delivery_status.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::reports
