/*
 * Gathers the figures of a knowledge report from several independent sources and writes them as
 * Markdown. build_knowledge_markdown drives it: the engine's page list is counted first, then come
 * the question counts, the contradictions, the stored count of the previous run and last a
 * paragraph written by the engine. Everything collects in one KnowledgeMetrics, where an empty
 * optional means "could not be had", and render alone decides how such a gap looks. The counts
 * file is the only state kept between runs, and its update runs under a process-wide lock.
 */
#include "knowledge/knowledge.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "capture/usage.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::knowledge {
namespace {

using nlohmann::json;
using Counts = std::map<std::string, std::uint32_t>;

constexpr std::size_t max_types = 5;

// Report runs may overlap (schedule and run-now); each read-change-write of the counts is whole.
std::mutex& counts_lock() {
  static std::mutex lock;
  return lock;
}

// Accepts whole numbers from 0 to 4294967295. Negative numbers, fractions and strings give none,
// and so does a larger value: 4294967296 would otherwise wrap to 0 in the cast.
std::optional<std::uint32_t> as_count(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// All or nothing: a single value that is not a count discards the whole file, and the next
// exchange_count then writes it anew with just its own key. A file that cannot be read counts as
// empty too.
Counts read_counts() {
  const auto parsed = core::read_json_object(last_counts_path());
  if (!parsed) return {};
  Counts counts;
  for (const auto& [key, value] : parsed->items()) {
    const auto count = as_count(value);
    if (!count) return {};
    counts[key] = *count;
  }
  return counts;
}

// The stored count of `key` before this run; then this run's count replaces it.
std::optional<std::uint32_t> exchange_count(std::string_view key, std::uint32_t changed) {
  // Held from the read to the write; otherwise two reports finishing together could each write
  // back a map without the other's new count.
  std::lock_guard lock(counts_lock());
  Counts counts = read_counts();
  std::optional<std::uint32_t> previous;
  if (const auto it = counts.find(std::string(key)); it != counts.end()) previous = it->second;
  counts[std::string(key)] = changed;
  // A failed write does not fail the report, which still gets the previous count.
  static_cast<void>(core::write_data_file(last_counts_path(), core::to_json_text(json(counts))));
  return previous;
}

// The engine's page list; none when it cannot be read.
std::optional<json> page_list(const core::AppHandle& app, const settings::Settings& settings, std::string_view profile) {
  const auto run = brain::run_brain(app, settings, profile, {"--list-pages"}, brain::Effect::reads);
  if (!run || !run->status.success()) return std::nullopt;
  auto parsed = core::parse_json_text(core::utf8::trim(core::utf8::lossy(run->out)));
  if (!parsed) return std::nullopt;
  if (parsed->is_array()) return std::move(*parsed);
  if (parsed->is_object()) {
    if (const auto it = parsed->find("pages"); it != parsed->end() && it->is_array()) return *it;
  }
  // Valid JSON without a page list counts as no pages, so the report shows 0 notes; only a failed
  // run or unreadable output makes the figure unavailable.
  return json::array();
}

// Gives an empty string for a page that is no object, a missing member or one of another type, so
// callers need no checks of their own.
std::string text_member(const json& page, const char* key) {
  if (!page.is_object()) return {};
  const auto it = page.find(key);
  return it != page.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fills total, changed and types together. The total covers all pages, while the types cover just
// the changed ones and, being capped, can add up to less than `changed`.
void count_pages(const json& pages, const std::string& start, KnowledgeMetrics& metrics) {
  std::map<std::string, std::uint32_t> by_type;
  std::uint32_t changed = 0;
  for (const auto& page : pages) {
    // Compared as text, which works because year, month and day come in that order. A timestamp
    // beginning with the start day is longer than it and so not smaller: that day still counts. A
    // page without `updated_at` sorts first and is skipped.
    if (text_member(page, "updated_at") < start) continue;
    ++changed;
    std::string type = text_member(page, "type");
    ++by_type[type.empty() ? "sonstiges" : type];
  }
  metrics.total = static_cast<std::uint32_t>(pages.size());
  metrics.changed = changed;
  std::vector<std::pair<std::string, std::uint32_t>> types(by_type.begin(), by_type.end());
  // by_type is ordered by name, so a stable sort by count keeps equal counts alphabetical.
  std::ranges::stable_sort(types, std::ranges::greater{}, &std::pair<std::string, std::uint32_t>::second);
  if (types.size() > max_types) types.resize(max_types);
  metrics.types = std::move(types);
}

std::string prompt(std::string_view period, const std::optional<std::uint32_t>& changed,
                   std::uint32_t questions) {
  const std::string changed_text = changed ? std::to_string(*changed) : "unbekannt viele";
  return "Fasse für einen kurzen Wissensbericht in EINEM Absatz (3-4 Sätze) zusammen, was sich in "
         "meinem Second Brain im Zeitraum (" + std::string(period) +
         ") inhaltlich getan hat. Kennzahlen als Kontext: " + changed_text + " Notizen neu/aktualisiert, " +
         std::to_string(questions) +
         " Fragen gestellt. Nenne 1-2 konkrete inhaltliche Entwicklungen aus den Notizen des "
         "Zeitraums. Gib NUR den Absatz aus.";
}

}  // namespace

std::filesystem::path last_counts_path() {
  return paths::dir(paths::DirKind::Data) / "wissensbericht-last.json";
}

// Keeps three cases of the changed count apart: unavailable, known without an earlier run, and
// known with one to compare. The lines for types and the closing paragraph are dropped when empty
// instead of being marked unavailable.
std::string render(std::string_view title, std::string_view period, const KnowledgeMetrics& m) {
  const std::string unavailable = "nicht verfügbar";
  std::string out = "# " + std::string(title) + "\n\n## Kennzahlen (" + std::string(period) + ")\n\n";
  out += m.total ? "- **Bestand:** " + std::to_string(*m.total) + " Notizen\n" : "- Bestand: " + unavailable + "\n";
  if (!m.changed) {
    out += "- Neu/aktualisiert: " + unavailable + "\n";
  } else if (m.previous_changed) {
    out += "- **Neu/aktualisiert:** " + std::to_string(*m.changed) + " (Vorperiode: " +
           std::to_string(*m.previous_changed) + ")\n";
  } else {
    out += "- **Neu/aktualisiert:** " + std::to_string(*m.changed) + "\n";
  }
  if (!m.types.empty()) {
    out += "- **Je Typ:** ";
    for (std::size_t i = 0; i < m.types.size(); ++i) {
      if (i > 0) out += " · ";
      out += m.types[i].first + " " + std::to_string(m.types[i].second);
    }
    out += "\n";
  }
  out += "- **Fragen aus der App:** " + std::to_string(m.questions) + " (Vorperiode: " +
         std::to_string(m.previous_questions) + ")\n";
  out += m.contradictions ? "- **Offene Widersprüche:** " + std::to_string(*m.contradictions) + "\n"
                          : "- Widersprüche: " + unavailable + "\n";
  if (m.paragraph) out += "\n## Das hat sich getan\n\n" + *m.paragraph + "\n";
  return out;
}

// The order matters: count_pages sets the changed count that both the exchange and the prompt use.
// Any frequency other than "daily" is treated as weekly.
std::string build_knowledge_markdown(const core::AppHandle& app, std::string_view report_key,
                                     std::string_view title, std::string_view frequency,
                                     std::string_view profile) {
  const bool daily = frequency == "daily";
  const std::uint32_t days = daily ? 1 : 7;
  // For a weekly report the arguments are "-v-7d" and "+%F": the day seven days back, as
  // year-month-day, the form count_pages compares with.
  const std::string start =
      core::date_field_with({"-v-" + std::to_string(days) + "d", "+%F"}).value_or("");
  const std::string_view period = daily ? "heute" : "letzte 7 Tage";

  const settings::Settings current = settings::load();
  KnowledgeMetrics metrics;
  const auto pages = page_list(app, current, profile);
  if (pages) count_pages(*pages, start, metrics);
  // Weekly asks for (6, 0) and then (13, 7), daily for (0, 0) and (1, 1), so the two windows
  // adjoin without sharing a day.
  metrics.questions = usage::sum_window(days - 1, 0);
  metrics.previous_questions = usage::sum_window(2 * days - 1, days);
  metrics.contradictions = contradictions_count(app, current);
  // `changed` is set exactly when the page list was read, so the dereference holds. Skipping the
  // exchange otherwise keeps the stored count for the next report to compare with.
  if (pages) metrics.previous_changed = exchange_count(report_key, *metrics.changed);
  if (auto answer = brain::run_think(app, profile, prompt(period, metrics.changed, metrics.questions))) {
    metrics.paragraph = brain::extract_answer(*answer);
  }
  return render(title, period, metrics);
}

// Asks the default knowledge base, not the profile the report is about. An empty list gives 0,
// which render shows as a figure, while none shows as unavailable.
std::optional<std::size_t> contradictions_count(const core::AppHandle& app, const settings::Settings& settings) {
  const auto env = settings::env_for_gbrain(settings, settings.default_gbrain);
  if (!env) return std::nullopt;
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.emplace_back("--contradictions");
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;
  settings::apply_run_env(launch, *env);
  const auto result =
      core::run(std::move(launch), {.time_limit = core::limits::one_shot(settings.claude_timeout)});
  if (!result || !result->success()) return std::nullopt;
  const auto parsed = core::parse_json_text(core::utf8::trim(core::utf8::lossy(result->out)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("contradictions");
  if (it == parsed->end() || !it->is_array()) return std::nullopt;
  return it->size();
}

}  // namespace parloom::knowledge
