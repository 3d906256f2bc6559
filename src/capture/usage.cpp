/*
 * Each count rewrites one JSON file: the stored days are read into nested maps, changed and
 * written back, with nothing cached between calls. `record_later` only queues the work; `record`
 * does it, holding the mutex from read to write. `sum_window` reads the file afresh. Days are
 * keyed by ISO date strings, whose text order is date order, and both pruning and summing rely on
 * that.
 */
#include "capture/usage.h"

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/dates.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/serial_queue.h"
#include "settings/paths.h"

namespace parloom::usage {
namespace {

using nlohmann::json;

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// The -v flag of BSD `date` shifts the current date: 7 becomes "-v-7d", a week back, and 0 stays
// on today.
std::optional<std::string> date_days_ago(std::uint32_t days) {
  return core::date_field_with({"-v-" + std::to_string(days) + "d", "+%F"});
}

// None for a negative, fractional or non-numeric value and for one above 32 bits, so the cast
// cannot truncate.
std::optional<std::uint32_t> count_of(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// All or nothing: one bad day or count rejects the whole document, which `read_stats` then turns
// into empty stats.
std::optional<Stats> decode(const json& document) {
  if (!document.is_object()) return std::nullopt;
  Stats stats;
  for (const auto& [date, day] : document.items()) {
    if (!day.is_object()) return std::nullopt;
    DayCounts& counts = stats[date];
    for (const auto& [key, value] : day.items()) {
      const auto count = count_of(value);
      if (!count) return std::nullopt;
      counts[key] = *count;
    }
  }
  return stats;
}

json encode(const Stats& stats) {
  json document = json::object();
  for (const auto& [date, day] : stats) {
    json& counts = document[date] = json::object();
    for (const auto& [key, count] : day) counts[key] = count;
  }
  return document;
}

}  // namespace

std::filesystem::path stats_path() { return paths::dir(paths::DirKind::Data) / "usage-stats.json"; }

Stats read_stats() {
  std::string text;
  if (core::read_file(stats_path(), text) != core::ReadOutcome::ok) return {};
  const auto parsed = core::parse_json_text(text);
  if (!parsed) return {};
  return decode(*parsed).value_or(Stats{});
}

void record(std::string_view key) {
  const auto today = core::date_field("%F");
  if (!today) return;
  // Two questions at once must not lose a count: the read, change and write go as one.
  const std::lock_guard lock(file_mutex());
  Stats stats = read_stats();
  ++stats[*today][std::string(key)];
  // Without a cutoff date only the pruning is skipped; the new count is still written.
  if (const auto cutoff = date_days_ago(60)) {
    std::erase_if(stats, [&](const auto& day) { return day.first < *cutoff; });
  }
  static_cast<void>(core::write_data_file(stats_path(), core::to_json_text(encode(stats))));
}

void record_later(std::string_view key) {
  // Kept to the end of the process: a count still queued at exit runs against it.
  static core::SerialQueue& queue = *new core::SerialQueue;
  queue.post([key = std::string(key)] { record(key); });
}

std::uint32_t sum_window(std::uint32_t from_days_ago, std::uint32_t to_days_ago) {
  const auto from = date_days_ago(from_days_ago);
  const auto to = date_days_ago(to_days_ago);
  if (!from || !to) return 0;
  std::uint32_t sum = 0;
  const Stats stats = read_stats();
  // Days without counts are simply absent from the map. Arguments 6 and 0 cover seven dates;
  // swapped, the start lies past the end and the sum is 0.
  for (auto it = stats.lower_bound(*from); it != stats.end() && it->first <= *to; ++it) {
    for (const auto& [key, count] : it->second) sum += count;
  }
  return sum;
}

}  // namespace parloom::usage
