/*
 * Polls the window in front on a service thread and turns one that stays there into an engine
 * query, a cache file and, when notes are found, a notification. The thread owns one Memory and
 * hands it to poll_once on every round, along with the settings and the time. The window's label
 * is the key throughout: it must stay the candidate for the settling time before it is queried,
 * and the remembered labels hold back repeats.
 */
#include "schedules/context_agent.h"

#include <algorithm>

#include "capture/apple_notes.h"
#include "core/epoch_seconds.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "settings/paths.h"

namespace parloom::context_agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds query_limit = 90s;
// Time a label must have been the candidate before it is queried. Polls are normally at least a
// second apart, so the second sighting in a row is usually enough.
constexpr std::int64_t settle_ms = 1000;

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is held at 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

json member_or_null(const json& answer, const char* key) {
  // An answer that is an array or a plain value has no members, so it gives null just as a missing
  // key does.
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find(key);
  return it == answer.end() ? json(nullptr) : *it;
}

void delete_cache() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing, and a file that is already
  // gone is no error.
  std::filesystem::remove(cache_path(), ignored);
}

}  // namespace

std::string frontmost_script() {
  // The try blocks leave the empty defaults in place when the identifier or the window title
  // cannot be read, so the lines keep their positions. The application name is read outside them:
  // without it the script fails as a whole.
  return "tell application \"System Events\"\n"
         "  set p to first application process whose frontmost is true\n"
         "  set bundleId to \"\"\n"
         "  try\n"
         "    set bundleId to bundle identifier of p\n"
         "  end try\n"
         "  set appName to name of p\n"
         "  set winTitle to \"\"\n"
         "  try\n"
         "    set winTitle to name of front window of p\n"
         "  end try\n"
         "  return bundleId & \"\\n\" & appName & \"\\n\" & winTitle\n"
         "end tell";
}

std::optional<Window> parse_frontmost(std::string_view output) {
  std::string_view rest = output;
  // Each call takes one line off rest, so the order here must match the script's.
  // "org.example.ed\nEditor\nPlan" gives that identifier and the label "Editor — Plan".
  const std::string_view bundle = core::utf8::trim(core::utf8::take_line(rest));
  const std::string_view name = core::utf8::trim(core::utf8::take_line(rest));
  const std::string_view title = core::utf8::trim(rest);  // keeps any further line feeds inside
  if (name.empty()) return std::nullopt;
  std::string label(name);
  if (!title.empty()) label += " — " + std::string(title);
  return Window{std::string(bundle), std::move(label)};
}

std::optional<Window> poll_frontmost() {
  const auto output = apple_notes::run_osascript({"-e", frontmost_script()}, core::limits::window_topic);
  if (!output) return std::nullopt;
  return parse_frontmost(*output);
}

bool is_own_app(std::string_view bundle_id, std::string_view label) {
  // A substring is enough, so "de.halvard.parloom" matches, as does a longer identifier that
  // contains the name.
  if (core::utf8::ascii_lower(bundle_id).contains("parloom")) return true;
  return bundle_id.empty() && core::utf8::ascii_lower(label) == "parloom";
}

bool is_blocked(std::string_view bundle_id, const std::vector<std::string>& blacklist) {
  const std::string id = core::utf8::ascii_lower(bundle_id);
  return std::ranges::any_of(blacklist, [&](const std::string& entry) { return core::utf8::ascii_lower(entry) == id; });
}

std::uint32_t interval_seconds(std::uint32_t configured) { return std::clamp<std::uint32_t>(configured, 1, 10); }

std::expected<json, std::string> run_context_for(const core::AppHandle& app, std::string_view profile,
                                                 std::string_view label) {
  auto launch = brain::brain_command(app, settings::load(), profile, {"--context-for", std::string(label)});
  if (!launch) return std::unexpected(launch.error());
  launch->ends_with_parloom = true;
  // Both pipes are drained while the engine works; a query past its limit ends with its group.
  const auto result = core::run(std::move(*launch), {.time_limit = query_limit});
  if (!result) return std::unexpected(result.error().message);
  // Tested before the status, so that a run stopped by the limit gets its own message and not the
  // general one.
  if (result->timed_out) return std::unexpected(std::string("Zeitueberschreitung bei der Kontext-Anfrage"));
  if (!result->status.success()) return std::unexpected(std::string("Kontext-Anfrage fehlgeschlagen"));
  auto parsed = core::parse_json_text(core::utf8::trim(core::utf8::lossy(result->out)));
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(*parsed);
}

std::filesystem::path cache_path() { return paths::dir(paths::DirKind::Data) / "context-agent-cache.json"; }

void write_cache(std::string_view label, const json& answer) {
  // Members missing from the answer are written as null, so a reader finds the same five keys each
  // time.
  const json cache = {{"cached_at", static_cast<std::uint64_t>(core::now_epoch_seconds())},
                      {"context", member_or_null(answer, "context")},
                      {"errors", member_or_null(answer, "errors")},
                      {"notes", member_or_null(answer, "notes")},
                      {"topic", std::string(label)}};
  static_cast<void>(core::write_data_file(cache_path(), core::to_json_text(cache)));
}

std::string notification_text(std::size_t notes, std::string_view label, const settings::Settings& settings) {
  std::string text = std::to_string(notes) + " Notizen zu ›" + std::string(label) + "‹";
  if (settings.context_chip_enabled) text += " — " + settings.context_chip_shortcut + " für Details";
  return text;
}

// The result tells how far the poll got; the engine query comes only after every cheaper test has
// passed. With polls 2 s apart, a new label gives new_candidate at 0 ms, is queried at 2000 ms
// because 2000 is not below settle_ms, and gives asked_before from 4000 ms on.
Pass poll_once(const core::AppHandle& app, Memory& memory, const settings::Settings& settings, std::int64_t now,
               const FrontWindow& front_window) {
  if (!settings.context_agent_enabled) {
    // Once each time the agent is found off; a failed delete is not tried again meanwhile.
    if (memory.cache_may_exist) delete_cache();
    memory.cache_may_exist = false;
    return Pass::off;
  }
  // Set before anything can write the file, so that the next poll that finds the agent off deletes
  // it. Memory starts with true as well, which covers a file left by an earlier run.
  memory.cache_may_exist = true;
  const auto window = front_window();
  if (!window) return Pass::no_window;
  // A blocked or own window leaves the candidate alone: a glance at it is no switch.
  if (is_own_app(window->bundle_id, window->label) || is_blocked(window->bundle_id, settings.context_agent_blacklist)) {
    return Pass::ignored;
  }
  // A new title within the same application is a new label too and starts the wait again. The
  // empty candidate of the first poll differs from every label.
  if (memory.candidate != window->label) {
    memory.candidate = window->label;
    memory.candidate_since_ms = now;
    return Pass::new_candidate;
  }
  if (now - memory.candidate_since_ms < settle_ms) return Pass::settling;
  // Only the latest queried label is held. Going from A to B and back queries A again if B was
  // queried, but not if B was left before it settled.
  if (memory.processed == window->label) return Pass::asked_before;
  // Noted before the query, so a failed one is not repeated at every poll while the label stays in
  // front.
  memory.processed = window->label;
  const auto answer = run_context_for(app, settings.default_gbrain, window->label);
  if (!answer) return Pass::failed;
  write_cache(window->label, *answer);
  const json notes = member_or_null(*answer, "notes");
  // The cache is already written here, so an answer without notes still replaces the previous one.
  // A label queried again is not announced twice in a row, even if another label without notes
  // came between.
  if (!notes.is_array() || notes.empty() || memory.notified == window->label) return Pass::asked;
  notify::notify(app, "Parloom", notification_text(notes.size(), window->label, settings), false);
  memory.notified = window->label;
  return Pass::notified;
}

void start(const core::AppHandle& app, core::Services& services, AgentTiming timing) {
  // The thread keeps a reference to app, which must therefore outlive it; timing is copied.
  services.start([&app, timing](std::stop_token token) {
    Memory memory;
    while (true) {
      // Read every interval, so it must never start a child.
      const settings::Settings current = settings::load_without_probe();
      // A false result ends the thread. An interval of 3 with the default timing sleeps 3 × 1000
      // ms. A setting changed during the sleep takes effect one round later.
      if (!core::Services::sleep_for(token, interval_seconds(current.context_agent_interval) * timing.second)) return;
      static_cast<void>(poll_once(app, memory, current, now_ms()));
    }
  });
}

}  // namespace parloom::context_agent
