#include "schedules/digest.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "capture/history.h"
#include "capture/webhook.h"
#include "core/files.h"
#include "core/json_skim.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "knowledge/knowledge.h"
#include "schedules/followups.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::digest {
namespace {

using core::ipc::Answer;
using core::ipc::Args;
using core::ipc::Command;
using core::ipc::Context;
using core::ipc::Mode;

constexpr std::string_view title = "Parloom Rückblick";

// The thread and the commands both write the marker; its baseline is a read and a write that
// must not interleave with another write.
std::mutex& marker_lock() {
  static std::mutex lock;
  return lock;
}

bool is_daily(std::string_view frequency) { return frequency == "daily"; }

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// What the summary reads of one history record.
struct Push {
  bool ok = false;
  std::optional<std::uint64_t> ts;  // only an unsigned integer counts
  std::string method;               // empty when absent or not a text
};

std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  // from_chars takes no sign, blank or prefix for an unsigned type, and the end check leaves
  // nothing but digits.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Push parsed_push(std::string_view text) {
  Push push;
  const auto record = core::parse_json_text(text);
  if (!record || !record->is_object()) return push;
  const auto status = record->find("status");
  push.ok = status != record->end() && status->is_string() && status->get_ref<const std::string&>() == "ok";
  if (const auto ts = record->find("ts"); ts != record->end() && ts->is_number_unsigned()) push.ts = ts->get<std::uint64_t>();
  if (const auto method = record->find("method"); method != record->end() && method->is_string()) {
    push.method = method->get<std::string>();
  }
  return push;
}

// A quick look at the three members, so that a long history is not parsed whole; a record the
// look cannot vouch for, or whose members carry escapes, goes to the parser.
Push read_push(std::string_view text) {
  Push push;
  bool plain = true;
  const bool skimmed = core::json_skim::for_each_member(text, [&](std::string_view key, std::string_view value) {
    if (key != "status" && key != "ts" && key != "method") return;
    plain = plain && value.find('\\') == std::string_view::npos;
    if (key == "status") {
      push.ok = value == "\"ok\"";
    } else if (key == "ts") {
      push.ts = unsigned_number(value);
    } else if (value.size() >= 2 && value.front() == '"') {
      push.method = std::string(value.substr(1, value.size() - 2));
    } else {
      push.method.clear();
    }
  });
  return skimmed && plain ? push : parsed_push(text);
}

// The summary completed and told the user; the text that went out.
std::string send(const core::AppHandle& app, const settings::Settings& settings, std::string_view summary) {
  std::string text = append_blocks(app, settings, summary);
  notify::notify(app, title, text, true);
  return text;
}

}  // namespace

std::int64_t period_seconds(std::string_view frequency) { return is_daily(frequency) ? 86400 : 604800; }

std::optional<std::string> build_summary(std::string_view frequency, std::int64_t now) {
  const std::int64_t cutoff_ms = (now - period_seconds(frequency)) * 1000;
  const core::ipc::ListText records = history::get_history_text();
  std::size_t count = 0;
  // Tallies in the order the methods were first met.
  std::vector<std::pair<std::string, std::size_t>> tallies;
  for (const std::string_view text : records.elements) {
    const Push push = read_push(text);
    if (!push.ok || !push.ts) continue;
    if (cutoff_ms > 0 && *push.ts < static_cast<std::uint64_t>(cutoff_ms)) continue;
    ++count;
    if (push.method.empty()) continue;
    const auto it = std::ranges::find(tallies, push.method, &std::pair<std::string, std::size_t>::first);
    if (it == tallies.end()) {
      tallies.emplace_back(push.method, 1);
    } else {
      ++it->second;
    }
  }
  if (count == 0) return std::nullopt;
  std::ranges::stable_sort(tallies, std::greater{}, &std::pair<std::string, std::size_t>::second);
  std::string summary = std::to_string(count) + (count == 1 ? " neue Notiz " : " neue Notizen ") +
                        (is_daily(frequency) ? "heute" : "diese Woche");
  if (tallies.empty()) return summary + ".";
  std::vector<std::string> top;
  for (std::size_t i = 0; i < tallies.size() && i < 2; ++i) top.push_back(tallies[i].first);
  return summary + " · Top: " + joined(top, ", ");
}

std::string append_blocks(const core::AppHandle& app, const settings::Settings& settings, std::string_view summary) {
  std::vector<std::string> blocks;
  if (settings.digest_include_contradictions) {
    if (const auto k = knowledge::contradictions_count(app, settings); k && *k > 0) {
      blocks.push_back(std::to_string(*k) + (*k == 1 ? " Widerspruch" : " Widersprueche"));
    }
  }
  if (settings.digest_include_followups) {
    if (const auto n = followups::followups_list().size(); n > 0) {
      blocks.push_back(std::to_string(n) + (n == 1 ? " faelliger Punkt" : " faellige Punkte"));
    }
  }
  if (blocks.empty()) return std::string(summary);
  return std::string(summary) + " · " + joined(blocks, " · ");
}

std::optional<std::expected<void, std::string>> deliver_digest_webhook(const settings::Settings& settings,
                                                                        std::string_view digest) {
  const std::string_view url = core::utf8::trim(settings.digest_webhook_url);
  if (url.empty()) return std::nullopt;
  const std::string message = "**" + std::string(title) + "**\n\n" + std::string(digest);
  return webhook::deliver(url, webhook::truncate_for_webhook(message, webhook::max_message_chars));
}

std::filesystem::path last_run_path() { return paths::dir(paths::DirKind::Data) / "digest-last-run"; }

std::optional<std::int64_t> read_last_run() { return core::read_epoch_marker(last_run_path()); }

void write_last_run() {
  std::lock_guard lock(marker_lock());
  // A failure is logged there, and the moment still holds for the rest of the process.
  static_cast<void>(core::write_epoch_marker(last_run_path(), core::now_epoch_seconds()));
}

Check scheduled_check(const core::AppHandle& app, std::int64_t now) {
  const settings::Settings current = settings::load();
  if (!current.digest_enabled) return Check::disabled;
  {
    std::lock_guard lock(marker_lock());
    const auto last = read_last_run();
    if (!last) {
      // The first digest comes one full period after the digest was first found on.
      static_cast<void>(core::write_epoch_marker(last_run_path(), now));
      return Check::baseline;
    }
    // Signed, so a last run in the future is never due.
    if (core::seconds_since(now, *last) < period_seconds(current.digest_frequency)) return Check::not_due;
  }
  Check outcome = Check::nothing_new;
  if (const auto summary = build_summary(current.digest_frequency, now)) {
    const std::string text = send(app, current, *summary);
    static_cast<void>(deliver_digest_webhook(current, text));
    outcome = Check::sent;
  }
  write_last_run();
  return outcome;
}

std::string run_digest_now(const core::AppHandle& app) {
  const settings::Settings current = settings::load();
  const auto summary = build_summary(current.digest_frequency);
  if (!summary) {
    return is_daily(current.digest_frequency) ? "Heute kam nichts Neues dazu." : "Diese Woche kam nichts Neues dazu.";
  }
  const std::string text = send(app, current, *summary);
  write_last_run();
  const auto posted = deliver_digest_webhook(current, text);
  if (!posted) return text;
  if (*posted) return text + " · Webhook zugestellt";
  return text + " · Webhook-Fehler: " + posted->error();
}

std::expected<std::string, std::string> export_digest_markdown(const core::AppHandle& app) {
  const settings::Settings current = settings::load();
  const auto summary = build_summary(current.digest_frequency);
  const std::string body = summary ? append_blocks(app, current, *summary) : "Nichts Neues in diesem Zeitraum.";
  const std::string document = std::string("# Parloom ") + (is_daily(current.digest_frequency) ? "Tages" : "Wochen") +
                               "rückblick\n\n" + body + "\n";
  return brain::write_new_download("parloom-rueckblick-" + std::to_string(core::now_epoch_seconds()), ".md", document);
}

core::ipc::Value digest_status() {
  // Runs on the UI thread: these members need no probe.
  const settings::Settings current = settings::load_without_probe();
  const auto last = read_last_run();
  core::ipc::Value status = core::ipc::Value::object();
  status["enabled"] = current.digest_enabled;
  status["last_run"] = last ? core::ipc::Value(*last) : core::ipc::Value(nullptr);
  status["frequency"] = current.digest_frequency;
  return status;
}

void start_scheduler(const core::AppHandle& app, core::Services& services, SchedulerTiming timing) {
  services.start([&app, timing](std::stop_token token) {
    while (core::Services::sleep_for(token, timing.interval)) static_cast<void>(scheduled_check(app));
  });
}

std::vector<Command> commands() {
  // The digest counts contradictions through the engine, so both builders answer from a worker.
  return {
      {"run_digest_now", Mode::sync, true,
       [](const Args&, Context& context) -> Answer { return run_digest_now(context.app); }},
      {"export_digest_markdown", Mode::sync, true,
       [](const Args&, Context& context) { return core::ipc::answer_from(export_digest_markdown(context.app)); }},
      {"digest_status", Mode::sync, false, [](const Args&, Context&) -> Answer { return digest_status(); }},
  };
}

}  // namespace parloom::digest
