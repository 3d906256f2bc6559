/*
 * Works out how GBrain can run on this machine and builds its command, environment and stdio URL.
 * detect_local_brain_runtime tries the home folder's Bun or looks for node, and the runtime it
 * returns steers the rest: bun leads to the home folder's GBrain command, bun_crashed and node to
 * GBrain's npm entry script on the legacy Bun. gbrain_command joins program, arguments and
 * environment, run_step runs the result, and step_outcome turns that into success or a German
 * error text. No result is kept between calls, so the runtime is passed along as a parameter.
 */
#include "local_ai/onboarding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "core/environment.h"
#include "core/files.h"
#include "core/process.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "local_ai/onboarding_internal.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
namespace utf8 = core::utf8;

constexpr std::string_view avx2_crash_reason =
    "Bun stuerzt auf dieser CPU ab (kein AVX2). Fallback: aeltere Bun-Version (Pre-bun-1.2 ohne "
    "AVX2-Pflicht) oder Node-Laufzeit nutzen.";
// Matched against lower-cased stderr, so each marker must itself be lower case. In stdout only
// "illegal instruction" is searched for, so "not implemented" printed there does not count as a
// crash.
constexpr std::array<std::string_view, 4> stderr_crash_markers = {
    "illegal instruction", "sigill", "bun crashes", "not implemented"};
constexpr std::string_view stdout_crash_marker = "illegal instruction";
constexpr std::size_t stderr_excerpt_length = 200;

// `relative` must not begin with a slash: the path operator would then drop the home folder and
// return `relative` alone.
fs::path in_home(std::string_view relative) { return fs::path(paths::home()) / relative; }

using core::is_file;


bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool looks_like_cpu_crash(const std::string& err, const std::string& out) {
  // The markers are ASCII and no other character lower-cases to one of their letters, so ASCII
  // lower-casing finds exactly what full Unicode lower-casing would.
  const auto err_lower = utf8::ascii_lower(err);
  return std::ranges::any_of(stderr_crash_markers,
                             [&](std::string_view marker) { return contains(err_lower, marker); }) ||
         contains(utf8::ascii_lower(out), stdout_crash_marker);
}

// Judges a Bun run that started but did not succeed. The crash markers are tested first, so a
// matching run gives the CPU text instead of an excerpt. Without a marker only stderr is quoted;
// when it is blank the answer is "Bun-Version unbekannt", even if stdout holds text.
std::string bun_failure_reason(const core::RunResult& result) {
  const auto err = utf8::lossy(result.err);
  if (looks_like_cpu_crash(err, utf8::lossy(result.out))) return std::string(avx2_crash_reason);
  const auto trimmed = utf8::trim(err);
  if (trimmed.empty()) return "Bun-Version unbekannt";
  return "Bun-Aufruf fehlgeschlagen: " + std::string(utf8::cut(trimmed, stderr_excerpt_length));
}

std::string bun_start_failure_reason(const core::SpawnError& error) {
  return "Bun liess sich nicht starten (" + std::generic_category().message(error.error_number) +
         ")";
}

// Empty when Bun answers; otherwise why it did not.
std::string bun_version_failure(std::chrono::milliseconds limit) {
  // An empty string stands for success, which works because each failure branch returns a
  // non-empty text; detect_local_brain_runtime tests for just that.
  const auto result = core::run({.argv = {bun_path().string(), "--version"}}, {.time_limit = limit});
  if (!result) return bun_start_failure_reason(result.error());
  if (result->success()) return {};
  return bun_failure_reason(*result);
}

}  // namespace

// Node itself does not run GBrain here: finding node selects the legacy Bun with npm's entry
// script, the same way as for a failing Bun.
bool runs_on_legacy_bun(LocalBrainRuntime runtime) {
  return runtime == LocalBrainRuntime::bun_crashed || runtime == LocalBrainRuntime::node;
}

std::string_view to_string(LocalBrainRuntime runtime) {
  switch (runtime) {
    case LocalBrainRuntime::bun: return "bun";
    case LocalBrainRuntime::bun_crashed: return "bun_crashed";
    case LocalBrainRuntime::node: return "node";
    case LocalBrainRuntime::none: return "none";
  }
  return "none";
}

RuntimeProbe detect_local_brain_runtime(std::chrono::milliseconds limit) {
  // The file test alone separates the Bun cases from the Node cases. A Bun file that cannot be
  // started or exits with an error gives bun_crashed, not node, even where node is installed; a
  // missing node only lengthens the reason.
  if (!is_file(bun_path())) {
    return {which("node", limit) ? LocalBrainRuntime::node : LocalBrainRuntime::none, {}};
  }
  auto reason = bun_version_failure(limit);
  if (reason.empty()) return {LocalBrainRuntime::bun, {}};
  if (!which("node", limit)) reason += " -- Node ist nicht installiert, Fallback nicht verfuegbar";
  return {LocalBrainRuntime::bun_crashed, std::move(reason)};
}

bool which(std::string_view program, std::chrono::milliseconds limit) {
  // Only the exit status counts, so both output streams are discarded. A run that cannot start or
  // runs out of time reads as "not found".
  const auto result = core::run({.argv = {core::tool_path("/usr/bin/which"), std::string(program)},
                                 .environment = environment_with_built_path(),
                                 .stdout_stream = core::Stream::null,
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = limit});
  return result && result->success();
}

fs::path bun_path() { return in_home(".bun/bin/bun"); }

fs::path local_gbrain_path() { return in_home(".bun/bin/gbrain"); }

fs::path gbrain_config_path() { return in_home(".gbrain/config.json"); }

fs::path legacy_bun_path() { return in_home(".parloom/bun-legacy/bin/bun"); }

fs::path legacy_bun_install_dir() {
  // The result is the folder that directly holds the program, .parloom/bun-legacy/bin, not the
  // bun-legacy folder above it.
  const auto legacy = legacy_bun_path();
  return legacy.has_parent_path() ? legacy.parent_path() : legacy;
}

std::expected<fs::path, std::string> gbrain_npm_entry_path(std::chrono::milliseconds limit) {
  const auto result = core::run({.argv = {core::tool_path("npm"), "config", "get", "prefix"},
                                 .environment = environment_with_built_path(),
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = limit});
  if (!result || !result->success()) return std::unexpected("npm-Global-Prefix nicht erfragbar");
  const auto decoded = utf8::lossy(result->out);
  // npm ends its answer with a line break, which must not get into the path: "/opt/homebrew" plus
  // line break gives /opt/homebrew/lib/node_modules/gbrain/src/cli.ts. Whether that script exists
  // is not tested here; build_gbrain_command and gbrain_installed_for do that.
  const auto prefix = utf8::trim(decoded);
  if (prefix.empty()) return std::unexpected("npm-Global-Prefix ist leer");
  return fs::path(prefix) / "lib" / "node_modules" / "gbrain" / "src" / "cli.ts";
}

std::string gbrain_serve_stdio_url(LocalBrainRuntime runtime, const fs::path& gbrain_path) {
  // The npm query is a slow child, so it runs only when its answer goes into the URL.
  if (runs_on_legacy_bun(runtime) && is_file(legacy_bun_path())) {
    // When npm gives no prefix, the legacy Bun is pointed at `gbrain_path`, so a URL still
    // results. build_gbrain_command treats the same failure as an error.
    const auto entry = gbrain_npm_entry_path().value_or(gbrain_path);
    return "stdio:" + legacy_bun_path().string() + " " + entry.string() + " serve";
  }
  return "stdio:" + gbrain_path.string() + " serve";
}

std::string local_brain_url() {
  return gbrain_serve_stdio_url(detect_local_brain_runtime().runtime, local_gbrain_path());
}

std::expected<core::ProcessSpec, std::string> build_gbrain_command(LocalBrainRuntime runtime,
                                                                  std::chrono::milliseconds limit) {
  switch (runtime) {
    case LocalBrainRuntime::bun:
      return core::ProcessSpec{.argv = {local_gbrain_path().string()}};
    case LocalBrainRuntime::none:
      return std::unexpected(std::string(
          "Weder Bun noch Node verfuegbar -- lokales GBrain kann nicht gestartet werden. Bitte Bun "
          "oder Node installieren und das Onboarding erneut ausfuehren."));
    case LocalBrainRuntime::bun_crashed:
    case LocalBrainRuntime::node:
      break;
  }
  auto entry = gbrain_npm_entry_path(limit);
  // npm's failure is reported first, then a missing legacy Bun, then a missing entry script, so a
  // machine that lacks several of them is told of the first alone.
  if (!entry) return std::unexpected(entry.error());
  if (!is_file(legacy_bun_path())) {
    return std::unexpected("Legacy-Bun nicht installiert unter " + legacy_bun_path().string() +
                           " -- bitte Onboarding erneut starten, damit die gepinnte AVX2-freie "
                           "Bun-Version (" + std::string(legacy_bun_version) +
                           ") heruntergeladen wird.");
  }
  if (!is_file(*entry)) {
    return std::unexpected("gbrain-Entry-Skript nicht gefunden unter " + entry->string() +
                           " -- npm-Installationspfad hat sich veraendert oder gbrain ist noch "
                           "nicht installiert.");
  }
  return core::ProcessSpec{.argv = {legacy_bun_path().string(), entry->string()}};
}

bool gbrain_installed_for(LocalBrainRuntime runtime, std::chrono::milliseconds limit) {
  if (!runs_on_legacy_bun(runtime)) return is_file(local_gbrain_path());
  // The cheap test first: without the legacy Bun, npm need not be asked.
  if (!is_file(legacy_bun_path())) return false;
  const auto entry = gbrain_npm_entry_path(limit);
  // An npm that gives no prefix counts as "not installed"; the reason is dropped.
  return entry && is_file(*entry);
}

std::string extend_path_with_runtime(LocalBrainRuntime runtime) {
  const auto base = settings::build_path_env();
  if (runtime != LocalBrainRuntime::bun && runtime != LocalBrainRuntime::bun_crashed) return base;
  const auto bun_dir = bun_path().parent_path().string();
  // With an empty base no colon is added, because an empty PATH entry stands for the current
  // folder and programs would be looked up there too.
  return base.empty() ? bun_dir : bun_dir + ":" + base;
}

std::expected<core::ProcessSpec, std::string> gbrain_command(LocalBrainRuntime runtime,
                                                             const std::string& path,
                                                             const std::vector<std::string>& arguments,
                                                             const core::EnvPairs& extra) {
  auto command = build_gbrain_command(runtime);
  if (!command) return command;
  command->argv.insert(command->argv.end(), arguments.begin(), arguments.end());
  command->environment = environment_with_path(path, extra);
  return command;
}

core::Environment environment_with_built_path() { return environment_with_path(settings::build_path_env()); }

core::Environment environment_with_path(const std::string& path, const core::EnvPairs& extra) {
  auto environment = core::Environment::inherited();
  environment.set("PATH", path);
  core::apply_env(environment, extra);
  return environment;
}

std::expected<void, std::string> run_step(core::ProcessSpec command, std::string_view label,
                                          std::optional<std::chrono::milliseconds> limit) {
  // A step without a time limit may not be cut off (it installs or writes a database): however
  // much it prints, it runs to its end.
  return step_outcome(core::run(std::move(command), {.time_limit = limit, .end_on_output_cap = limit.has_value()}),
                      label, limit);
}

std::expected<void, std::string> step_outcome(const std::expected<core::RunResult, core::SpawnError>& result,
                                              std::string_view label, std::optional<std::chrono::milliseconds> limit) {
  if (!result) return std::unexpected(std::string(label) + ": " + std::strerror(result.error().error_number));
  if (result->success()) return {};
  // A run that was ended for a stated reason or by its time limit is explained by that and not by
  // its partial output, so both tests stand before the stderr detail.
  if (result->ended_for) return std::unexpected(std::string(label) + " fehlgeschlagen: " + *result->ended_for);
  // A result with `timed_out` set must come with the limit that ended it, since the text
  // dereferences `limit`. Whole seconds are printed, rounded down: 1500 ms reads as "1 s".
  if (result->timed_out) {
    return std::unexpected(std::string(label) + " fehlgeschlagen: keine Antwort nach " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*limit).count()) +
                           " s, abgebrochen");
  }
  const auto err = utf8::lossy(result->err);
  const auto out = utf8::lossy(result->out);
  auto detail = utf8::trim(err);
  if (detail.empty()) detail = utf8::trim(out);
  return std::unexpected(std::string(label) + " fehlgeschlagen: " + std::string(utf8::cut(detail, 400)));
}

// Returns the builder's error without running anything when no command can be made, for instance
// on node without the legacy Bun. run_step gets no limit, so a long migration is not cut off.
std::expected<void, std::string> apply_migrations(LocalBrainRuntime runtime, const std::string& path) {
  auto migrate = gbrain_command(runtime, path, {"apply-migrations", "--yes"});
  if (!migrate) return std::unexpected(migrate.error());
  return run_step(std::move(*migrate), "GBrain-Migrationen");
}

}  // namespace parloom::onboarding
