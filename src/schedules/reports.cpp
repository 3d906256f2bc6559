/*
 * Produces Markdown reports from questions or from the knowledge base, writes each to a file and
 * posts it when a URL is set. A recurring check compares the local time with each report's
 * schedule and last run date, runs what is due and records the date. A request from the page
 * shares the making, writing and posting steps but skips schedule and run record. Last run dates
 * and delivery outcomes sit in two JSON files, each with its own mutex; dates that could not be
 * written stay in memory and override the file.
 */
#include "schedules/reports.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "capture/webhook.h"
#include "core/dates.h"
#include "core/epoch_seconds.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "knowledge/knowledge.h"
#include "settings/paths.h"

namespace parloom::reports {
namespace {

// The thread and the immediate runs both change these files: each read-change-write holds its
// file's lock, never while an engine or a post runs.
std::mutex& last_runs_lock() {
  static std::mutex lock;
  return lock;
}
std::mutex& deliveries_lock() {
  static std::mutex lock;
  return lock;
}

// Exact match: is_due treats any other text, "Weekly" or an empty one included, as daily.
bool is_weekly(std::string_view frequency) { return frequency == "weekly"; }
bool is_knowledge(std::string_view kind) { return kind == "knowledge"; }
bool has_url(std::string_view url) { return !core::utf8::trim(url).empty(); }

}  // namespace

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Eight digits give at most 99999999, so the sum cannot overflow before the range test. "08"
  // gives 0, then 8; "256" is refused below; a lone "+" leaves nothing and is refused here.
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT8_MAX) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// All or nothing: a field left at zero would pass for midnight in is_due.
std::optional<NowFields> now_fields() {
  const auto weekday = core::date_field("%u");
  if (!weekday) return std::nullopt;
  const auto hour = core::date_field("%H");
  if (!hour) return std::nullopt;
  auto date = core::date_field("%F");
  if (!date) return std::nullopt;
  const auto weekday_number = parse_u8(*weekday);
  const auto hour_number = parse_u8(*hour);
  if (!weekday_number || !hour_number) return std::nullopt;
  return NowFields{*weekday_number, *hour_number, std::move(*date)};
}

bool is_due(const settings::ScheduledReport& report, const NowFields& now, const LastRuns& last_runs) {
  // The hour must be equal, not just past. A daily report set to 8 is due at a check from 8:00 to
  // 8:59; if none falls in that hour, it waits for the next day.
  if (!report.enabled || report.hour != now.hour) return false;
  if (is_weekly(report.frequency) && report.weekday != now.weekday) return false;
  const auto last = last_runs.find(report.id);
  return last == last_runs.end() || last->second != now.date;
}

// Input that is not an object with a citations array gives an empty list, and
// format_report_markdown then leaves out the sources section. Order and duplicates are kept.
std::vector<std::string> normalize_citations(std::string_view raw) {
  std::vector<std::string> citations;
  const auto parsed = core::parse_json_text(core::utf8::trim(raw));
  if (!parsed || !parsed->is_object()) return citations;
  const auto list = parsed->find("citations");
  if (list == parsed->end() || !list->is_array()) return citations;
  for (const auto& element : *list) {
    if (element.is_string()) {
      citations.push_back(element.get<std::string>());
      continue;
    }
    if (!element.is_object()) continue;
    for (const char* key : {"title", "slug", "name", "page", "id"}) {
      const auto member = element.find(key);
      // A member that is present but not text is passed over: a null title with the slug "a" gives
      // "a".
      if (member != element.end() && member->is_string()) {
        citations.push_back(member->get<std::string>());
        break;
      }
    }
  }
  return citations;
}

std::string format_report_markdown(std::string_view label, std::string_view question, std::string_view raw) {
  std::string markdown = "# " + std::string(label) + "\n\n## Frage\n\n" + std::string(question) +
                         "\n\n## Antwort\n\n" + brain::extract_answer(raw) + "\n";
  const auto citations = normalize_citations(raw);
  if (!citations.empty()) {
    markdown += "\n## Quellen\n\n";
    for (const auto& citation : citations) markdown += "- " + citation + "\n";
  }
  return markdown;
}

std::expected<std::string, std::string> write_report_file(std::string_view label, std::string_view markdown) {
  // Two reports of one label in the same second get two names: a report never replaces a file.
  const std::string stem =
      "parloom-bericht-" + core::sanitize_filename(label) + "-" + std::to_string(core::now_epoch_seconds());
  return brain::write_new_download(stem, ".md", markdown);
}

std::filesystem::path last_runs_path() { return paths::dir(paths::DirKind::Data) / "reports-last-run.json"; }
std::filesystem::path deliveries_path() { return paths::dir(paths::DirKind::Data) / "reports-delivery.json"; }

namespace {

// Runs whose record could not be written, so that a report does not run again the same day
// (held under the last-runs lock).
std::map<std::filesystem::path, LastRuns>& unwritten_runs() {
  static std::map<std::filesystem::path, LastRuns> runs;
  return runs;
}

// Takes no lock, since record_last_runs calls it while holding the non-recursive mutex. One value
// that is not text makes the whole file count as holding no runs.
LastRuns read_stored_last_runs() {
  const auto object = core::read_json_object(last_runs_path());
  if (!object) return {};
  LastRuns runs;
  for (const auto& [id, date] : object->items()) {
    if (!date.is_string()) return {};
    runs[id] = date.get<std::string>();
  }
  return runs;
}

}  // namespace

LastRuns read_last_runs() {
  LastRuns runs = read_stored_last_runs();
  std::lock_guard lock(last_runs_lock());
  const auto kept = unwritten_runs().find(last_runs_path());
  if (kept != unwritten_runs().end()) {
    // Memory wins, because these dates are kept only when the file could not take them.
    for (const auto& [id, date] : kept->second) runs[id] = date;
  }
  return runs;
}

void record_last_runs(const LastRuns& ran) {
  std::lock_guard lock(last_runs_lock());
  const auto path = last_runs_path();
  LastRuns runs = read_stored_last_runs();
  LastRuns& kept = unwritten_runs()[path];
  // Later layers win: file, kept, then this pass. If the file has report a on Monday, memory has
  // it on Tuesday and b ran on Wednesday, the result is a on Tuesday and b on Wednesday.
  for (const auto& [id, date] : kept) runs[id] = date;
  for (const auto& [id, date] : ran) runs[id] = date;
  if (auto written = core::write_data_file(path, core::to_json_text(nlohmann::json(runs))); !written) {
    // The merged map is kept, not just the new dates, so the next write that works catches up on
    // all of them.
    kept = std::move(runs);
    core::marker_write_failed(path, written.error());
    return;
  }
  // `kept` refers to the entry erased here and must not be used afterwards.
  unwritten_runs().erase(path);
  core::marker_written(path);
}

// Takes no lock, because deliver_webhook calls it with the deliveries mutex held. One entry with a
// missing or wrongly typed member makes the whole log read as empty.
Deliveries read_deliveries() {
  const auto object = core::read_json_object(deliveries_path());
  if (!object) return {};
  Deliveries deliveries;
  for (const auto& [id, entry] : object->items()) {
    if (!entry.is_object()) return {};
    const auto when = entry.find("when");
    const auto ok = entry.find("ok");
    const auto detail = entry.find("detail");
    if (when == entry.end() || !when->is_number_unsigned() || ok == entry.end() || !ok->is_boolean() ||
        detail == entry.end() || !detail->is_string()) {
      return {};
    }
    deliveries[id] = {when->get<std::uint64_t>(), ok->get<bool>(), detail->get<std::string>()};
  }
  return deliveries;
}

// Serves both the file and the report_delivery_status answer; a change of shape must be matched in
// read_deliveries.
core::ipc::Value deliveries_json(const Deliveries& deliveries) {
  core::ipc::Value object = core::ipc::Value::object();
  for (const auto& [id, status] : deliveries) {
    object[id] = {{"when", status.when}, {"ok", status.ok}, {"detail", status.detail}};
  }
  return object;
}

std::expected<void, std::string> deliver_webhook(std::string_view id, std::string_view url,
                                                 std::string_view markdown) {
  // Posted before the lock is taken, so a slow server does not hold up other records. Only this
  // copy is shortened; the file gets the full text.
  auto posted = webhook::deliver(url, webhook::truncate_for_webhook(markdown, webhook::max_message_chars));
  const DeliveryStatus status{static_cast<std::uint64_t>(core::now_epoch_seconds()), posted.has_value(),
                              posted ? std::string() : posted.error()};
  std::lock_guard lock(deliveries_lock());
  // Read after the post, so outcomes recorded meanwhile are kept. Each id holds only its latest
  // outcome.
  Deliveries deliveries = read_deliveries();
  deliveries[std::string(id)] = status;
  // A failed log write does not change the result: the caller learns how the post went.
  static_cast<void>(core::write_data_file(deliveries_path(), core::to_json_text(deliveries_json(deliveries))));
  return posted;
}

namespace {

// What one run of a report reads.
struct Job {
  // All members are views into the caller's data and must not outlive it. Both callers fill them
  // by position, and with equal types a swapped pair would still compile, so keep the order in
  // step.
  std::string_view kind;
  std::string_view id;
  std::string_view label;
  std::string_view question;
  std::string_view frequency;
  std::string_view profile;
};

// The knowledge report, or the answer to the report's question; the engine's error when that
// question finds no answer.
std::expected<std::string, std::string> report_markdown(const core::AppHandle& app, const Job& job) {
  // Knowledge reports ignore the question; every other kind, unknown ones included, asks it and
  // ignores the frequency.
  if (is_knowledge(job.kind)) {
    return knowledge::build_knowledge_markdown(app, job.id, job.label, job.frequency, job.profile);
  }
  const auto raw = brain::run_think(app, job.profile, job.question);
  if (!raw) return std::unexpected(raw.error());
  return format_report_markdown(job.label, job.question, *raw);
}

}  // namespace

void run_report(const core::AppHandle& app, const settings::ScheduledReport& report, std::string_view profile) {
  const auto tell = [&](std::string_view body) { notify::notify(app, report.label, body, true); };
  const auto made = report_markdown(app, {report.kind, report.id, report.label, report.question, report.frequency, profile});
  if (!made) {
    tell("Bericht fehlgeschlagen: " + made.error());
    return;
  }
  const std::string& markdown = *made;
  // A failed write does not end the run: the webhook still gets the report. run_report_now returns
  // at that point instead.
  if (const auto path = write_report_file(report.label, markdown)) {
    tell("Bericht ist fertig — als Markdown in Downloads abgelegt.");
  } else {
    tell("Bericht erzeugt, aber nicht speicherbar: " + path.error());
  }
  if (has_url(report.webhook_url)) {
    if (const auto posted = deliver_webhook(report.id, report.webhook_url, markdown); !posted) {
      tell("Webhook-Zustellung fehlgeschlagen: " + posted.error());
    }
  }
}

std::vector<std::string> scheduled_pass(const core::AppHandle& app) {
  // Taken once, so late reports are judged by the hour the pass began. A pass from 23:50 to 00:20
  // records the day it started, and its 23 o'clock report is due again the next night.
  const auto now = now_fields();
  if (!now) return {};
  const settings::Settings current = settings::load();
  if (current.scheduled_reports.empty()) return {};
  const LastRuns last_runs = read_last_runs();
  std::vector<std::string> ran_ids;
  LastRuns ran;
  for (const auto& report : current.scheduled_reports) {
    // `last_runs` dates from before the loop, so `ran` is what stops a second entry with the same
    // id.
    if (!is_due(report, *now, last_runs) || ran.contains(report.id)) continue;
    run_report(app, report, current.default_gbrain);
    // Whatever the outcome: a failed run is not tried again the same day.
    ran[report.id] = now->date;
    ran_ids.push_back(report.id);
  }
  if (!ran.empty()) record_last_runs(ran);
  return ran_ids;
}

std::expected<core::ipc::Value, std::string> run_report_now(const core::AppHandle& app, const RunNowRequest& request) {
  const std::string_view frequency =
      core::utf8::trim(request.frequency).empty() ? std::string_view("weekly") : std::string_view(request.frequency);
  const auto markdown =
      report_markdown(app, {request.kind, request.id, request.label, request.question, frequency, request.profile});
  if (!markdown) return std::unexpected(markdown.error());
  auto path = write_report_file(request.label, *markdown);
  if (!path) return std::unexpected(path.error());
  // webhook_ok stays null when no post was tried, unlike false for a failed one. A failed post
  // does not fail the request, as the file already exists.
  core::ipc::Value result = {{"path", std::move(*path)}, {"webhook_ok", nullptr}, {"webhook_detail", ""}};
  if (has_url(request.webhook_url)) {
    const auto posted = deliver_webhook(request.id, request.webhook_url, *markdown);
    result["webhook_ok"] = posted.has_value();
    if (!posted) result["webhook_detail"] = posted.error();
  }
  return result;
}

void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing) {
  // `app` is held by reference and must outlive the thread; `timing` is copied.
  services.start([&app, timing](std::stop_token token) {
    std::chrono::milliseconds sleep = timing.first;
    while (core::Services::sleep_for(token, sleep)) {
      const auto started = std::chrono::steady_clock::now();
      static_cast<void>(scheduled_pass(app));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // A fixed grid: a slow pass must not push every later check past its hour.
      sleep = std::max(std::chrono::milliseconds(0), timing.interval - took);
    }
  });
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"run_report_now", Mode::sync, true,
       [](const Args& args, Context& context) -> Answer {
         // Every member is requested as text, but two may be blank: run_report_now takes a blank
         // webhookUrl as no post and a blank frequency as weekly.
         RunNowRequest request;
         request.profile = args.required<std::string>("profile");
         request.id = args.required<std::string>("id");
         request.label = args.required<std::string>("label");
         request.question = args.required<std::string>("question");
         request.webhook_url = args.required<std::string>("webhookUrl");
         request.kind = args.required<std::string>("kind");
         request.frequency = args.required<std::string>("frequency");
         return run_report_now(context.app, request);
       }},
      {"report_delivery_status", Mode::sync, false,
       [](const Args&, Context&) -> Answer { return deliveries_json(read_deliveries()); }},
  };
}

}  // namespace parloom::reports
