/*
 * Decides when the aha prompt is due and answers the page's commands for it. The state lives in
 * two marker files: ensure_first_seen writes the start date once, dismiss writes the done marker,
 * and eligible reads both back on each call. The done marker overrides everything else, then comes
 * the age of the first start, then the push count. The example questions come from an engine run
 * through brain::run_brain.
 */
#include "knowledge/aha.h"

#include <cctype>

#include "capture/history.h"
#include "core/dates.h"
#include "core/epoch_seconds.h"
#include "core/files.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::aha {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t enough_pushes = 50;

fs::path data_file(const char* name) { return paths::dir(paths::DirKind::Data) / name; }

// Looks at the entry itself, so a dangling symlink counts as existing. A failed lookup yields an
// unknown status, which reads as absent.
bool entry_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Checks the shape only: ten bytes, digits around two hyphens. Month 13 would pass, and text
// comparison still works on it.
bool is_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

std::optional<std::string> first_seen() {
  std::string content;
  if (core::read_file(first_seen_path(), content) != core::ReadOutcome::ok) return std::nullopt;
  const std::string_view trimmed = core::utf8::trim(content);
  if (!is_date(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

fs::path first_seen_path() { return data_file("aha-first-seen"); }
fs::path done_path() { return data_file("aha-done"); }

void ensure_first_seen() {
  if (entry_exists(first_seen_path())) return;
  const auto today = core::date_field_with({"+%F"});
  if (!today) return;
  // Tried again at every start; a failure is logged once, as for a schedule's marker.
  if (auto written = core::write_data_file(first_seen_path(), *today); !written) {
    core::marker_write_failed(first_seen_path(), written.error());
  } else {
    core::marker_written(first_seen_path());
  }
}

bool eligible() {
  if (entry_exists(done_path())) return false;
  // The date program computes the day 14 days back. A first start exactly 14 days ago already
  // qualifies, because the comparison below is <=.
  const auto cutoff = core::date_field_with({"-v-14d", "+%F"});
  if (!cutoff) return false;
  // Dates of this form compare as text in calendar order; the history is read only when the
  // date alone does not decide.
  if (const auto first = first_seen(); first && *first <= *cutoff) return true;
  return history::count_with_status("ok") >= enough_pushes;
}

// The content is never read back; eligible only asks whether the entry exists.
void dismiss() { static_cast<void>(core::write_data_file(done_path(), "1")); }

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      // Runs the date program and reads the whole history, so it answers from a worker.
      {"aha_status", Mode::sync, true,
       [](const Args&, Context&) -> Answer {
         core::ipc::Value status = core::ipc::Value::object();
         status["eligible"] = eligible();
         return status;
       }},
      {"aha_dismiss", Mode::sync, false,
       [](const Args&, Context&) -> Answer {
         dismiss();
         return nullptr;
       }},
      {"aha_questions", Mode::async, false,
       [](const Args& args, Context& context) -> Answer {
         const auto profile = args.required<std::string>("profile");
         const auto run = brain::run_brain(context.app, settings::load(), profile, {"--aha-questions", "5"},
                                          brain::Effect::reads);
         if (!run) return std::unexpected(run.error());
         // The exit status is not consulted: a failed run that still printed JSON answers with
         // that JSON.
         return core::ipc::answer_from(brain::parse_engine_json(run->out, run->err));
       }},
  };
}

}  // namespace parloom::aha
