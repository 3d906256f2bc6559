// Helpers shared by the onboarding module's files; not for other modules.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/process.h"
#include "core/utf8.h"
#include "local_ai/onboarding.h"
#include "settings/settings.h"

namespace parloom::onboarding {

// This process's environment with PATH set to `path`, then `extra` applied.
core::Environment environment_with_path(const std::string& path, const core::EnvPairs& extra = {});

// The same with the PATH of settings::build_path_env, which the look-ups and tools get.
core::Environment environment_with_built_path();

// What a setup step's run means, in the words of run_step.
std::expected<void, std::string> step_outcome(const std::expected<core::RunResult, core::SpawnError>& result,
                                              std::string_view label, std::optional<std::chrono::milliseconds> limit);

// Whether GBrain runs on the legacy Bun over npm's package: Bun crashed, or there is only Node.
bool runs_on_legacy_bun(LocalBrainRuntime runtime);

// A settings text without the blanks around it.
inline std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

// GBrain's "--version" on `runtime` with `path`: the trimmed stdout of a successful run, which
// may be empty; none when GBrain cannot be built, started or fails.
std::optional<std::string> gbrain_version(LocalBrainRuntime runtime, const std::string& path);

// GBrain's "apply-migrations --yes" on `runtime` with `path`, as the step "GBrain-Migrationen".
// It writes the database: no time limit.
std::expected<void, std::string> apply_migrations(LocalBrainRuntime runtime, const std::string& path);

// The time limit of GBrain's "config" runs, which write no database: that of an engine run.
std::chrono::milliseconds config_run_limit(const settings::Settings& settings);

// Reads GBrain's config.json, lets `change` edit the object and writes it back indented, keys
// sorted, as a new private (0600) file renamed over the old one, the one its links end in. Fails
// with "config.json lesen: …", "… parsen: …", "… serialisieren: …", "… schreiben: …", or
// "config.json hat ein unerwartetes Format" when it is no object, which then stays as it was.
std::expected<void, std::string> edit_gbrain_config(const std::function<void(nlohmann::json&)>& change);

// The OpenAI embedding key of the settings into config.json; failures are ignored.
void persist_openai_embedding_key(const settings::Settings& settings);
// GBrain's reranker options from the settings; failures are ignored.
void apply_reranker_config(const settings::Settings& settings, const std::string& path, LocalBrainRuntime runtime);

}  // namespace parloom::onboarding
