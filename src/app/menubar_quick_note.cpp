#include <cstring>

#include "app/menubar.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::menubar {
namespace {

constexpr std::size_t error_cut = 300;

std::string trimmed_text(std::string_view bytes) {
  return std::string(core::utf8::trim(core::utf8::lossy(bytes)));
}

}  // namespace

std::expected<std::string, std::string> quick_note(const core::AppHandle& app, std::string_view text,
                                                   const std::optional<std::string>& note_type,
                                                   const std::optional<std::string>& profile) {
  if (core::utf8::trim(text).empty()) return std::unexpected(std::string("Leere Notiz"));
  const settings::Settings current = settings::load();
  // A note meant for one knowledge base must not land in the default one instead.
  const auto target = settings::change_target(current, profile.value_or(""));
  if (!target) return std::unexpected(target.error());
  const auto env = settings::env_for_gbrain(current, *target);
  if (!env) return std::unexpected(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.push_back("--push-text");
  // "note" is the engine's own default; every other type, an empty one too, is passed on.
  if (note_type && *note_type != "note") {
    launch.argv.push_back("--type");
    launch.argv.push_back(*note_type);
  }
  settings::apply_run_env(launch, *env);
  const auto limit = core::limits::one_shot(current.claude_timeout);
  // An engine that stops reading the note has not taken it, whatever it exits with.
  const auto result = core::run(std::move(launch), {.input = std::string(text), .time_limit = limit,
                                                    .end_on_input_error = true});
  if (!result) {
    return std::unexpected("Engine-Start fehlgeschlagen: " +
                           std::string(std::strerror(result.error().error_number)));
  }
  if (result->ended_for) return std::unexpected(*result->ended_for);
  if (result->input_error) return std::unexpected(std::string(std::strerror(*result->input_error)));
  if (result->timed_out) return std::unexpected(settings::timeout_text(limit));
  if (result->status.success()) return trimmed_text(result->out);
  const std::string error = trimmed_text(result->err);
  return std::unexpected(std::string(core::utf8::cut(error, error_cut)));
}

}  // namespace parloom::menubar
