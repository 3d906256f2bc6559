// Which runtime serves the local GBrain, where GBrain and its runtimes live in the home folder,
// and the "stdio:" URL under which the engine starts the local GBrain server.
//
// Every function probes afresh: nothing is cached, so a runtime installed a moment ago is seen
// at the next call. Each child run ends within `limit`; a run that runs out is killed and counts
// as a failed run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/time_limits.h"

namespace parloom::onboarding {

enum class LocalBrainRuntime {
  bun,          // the home folder's Bun answers "--version"
  bun_crashed,  // that Bun exists but fails, typically on a CPU without AVX2
  node,         // no Bun, but a `node` is found
  none,         // neither
};

// The JSON form: "bun", "bun_crashed", "node", "none".
std::string_view to_string(LocalBrainRuntime runtime);

struct RuntimeProbe {
  LocalBrainRuntime runtime;
  std::string reason;  // empty unless bun_crashed
};

inline constexpr std::chrono::milliseconds short_run_limit = core::limits::short_run;

// Runs the home folder's Bun with "--version" when it is a regular file, else looks for `node`.
// A Bun run that outlives `limit` is judged like any failed run, by the output it left: a hung
// Bun that printed nothing gives "Bun-Version unbekannt".
RuntimeProbe detect_local_brain_runtime(std::chrono::milliseconds limit = short_run_limit);

// Whether "/usr/bin/which" finds `program` on the PATH of pipeline::build_path_env.
bool which(std::string_view program, std::chrono::milliseconds limit = short_run_limit);

// The local GBrain layout, each joined onto HOME (relative when HOME is unset).
std::filesystem::path bun_path();                // .bun/bin/bun
std::filesystem::path local_gbrain_path();       // .bun/bin/gbrain; present = GBrain installed
std::filesystem::path gbrain_config_path();      // .gbrain/config.json; present = initialised
std::filesystem::path legacy_bun_path();         // .parloom/bun-legacy/bin/bun, the AVX2-free Bun
std::filesystem::path legacy_bun_install_dir();  // the legacy Bun's folder

// GBrain's entry script after a global npm install: <npm prefix>/lib/node_modules/gbrain/src/cli.ts,
// the prefix asked of "npm config get prefix" with the PATH of pipeline::build_path_env.
std::expected<std::filesystem::path, std::string> gbrain_npm_entry_path(
    std::chrono::milliseconds limit = short_run_limit);

// The command line the engine runs for the local GBrain server, parts unquoted: the legacy Bun
// with the npm entry script (or `gbrain_path` when npm gives none) for bun_crashed and node when
// the legacy Bun is a regular file, else `gbrain_path` alone.
std::string gbrain_serve_stdio_url(LocalBrainRuntime runtime,
                                   const std::filesystem::path& gbrain_path);

}  // namespace parloom::onboarding
