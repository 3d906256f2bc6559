// Which runtime serves the local GBrain, where GBrain and its runtimes live in the home folder,
// and the "stdio:" URL under which the engine starts the local GBrain server.
//
// Every function probes afresh: nothing is cached, so a runtime installed a moment ago is seen
// at the next call. Each child run ends within `limit`; a run that runs out is killed and counts
// as a failed run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/environment.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/time_limits.h"

namespace parloom::onboarding {

// The pinned AVX2-free Bun that runs GBrain where the current Bun cannot.
inline constexpr std::string_view legacy_bun_version = "1.1.45";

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

// Runs the home folder's Bun with "--version" when it is a regular file, else looks for `node`.
// A Bun run that outlives `limit` is judged like any failed run, by the output it left: a hung
// Bun that printed nothing gives "Bun-Version unbekannt".
RuntimeProbe detect_local_brain_runtime(std::chrono::milliseconds limit = core::limits::short_run);

// Whether "/usr/bin/which" finds `program` on the PATH of settings::build_path_env.
bool which(std::string_view program, std::chrono::milliseconds limit = core::limits::short_run);

// The local GBrain layout, each joined onto HOME (relative when HOME is unset).
std::filesystem::path bun_path();                // .bun/bin/bun
std::filesystem::path local_gbrain_path();       // .bun/bin/gbrain; present = GBrain installed
std::filesystem::path gbrain_config_path();      // .gbrain/config.json; present = initialised
std::filesystem::path legacy_bun_path();         // .parloom/bun-legacy/bin/bun, the AVX2-free Bun
std::filesystem::path legacy_bun_install_dir();  // the legacy Bun's folder

// GBrain's entry script after a global npm install: <npm prefix>/lib/node_modules/gbrain/src/cli.ts,
// the prefix asked of "npm config get prefix" with the PATH of settings::build_path_env.
std::expected<std::filesystem::path, std::string> gbrain_npm_entry_path(
    std::chrono::milliseconds limit = core::limits::short_run);

// The command line the engine runs for the local GBrain server, parts unquoted: the legacy Bun
// with the npm entry script (or `gbrain_path` when npm gives none) for bun_crashed and node when
// the legacy Bun is a regular file, else `gbrain_path` alone.
std::string gbrain_serve_stdio_url(LocalBrainRuntime runtime,
                                   const std::filesystem::path& gbrain_path);

// The stdio URL of the local GBrain for the machine as it is now: the runtime probed, then
// gbrain_serve_stdio_url with the home folder's GBrain. The settings take it as their probe of the
// built-in knowledge base's URL.
std::string local_brain_url();

// The command that starts GBrain on `runtime`: program and leading arguments only, no environment
// and no working directory; callers append GBrain's own arguments and set PATH. The legacy
// runtimes run GBrain's npm entry script on the legacy Bun, which asks npm for its prefix.
std::expected<core::ProcessSpec, std::string> build_gbrain_command(
    LocalBrainRuntime runtime, std::chrono::milliseconds limit = core::limits::short_run);

// Whether GBrain is installed for `runtime`: for bun and none the home folder's GBrain command
// is a regular file; for node and bun_crashed, which never create that command, the legacy Bun
// and GBrain's npm entry script are.
bool gbrain_installed_for(LocalBrainRuntime runtime, std::chrono::milliseconds limit = core::limits::short_run);

// The PATH of GBrain runs: the home folder's Bun folder in front of settings::build_path_env for
// bun and bun_crashed, the built PATH alone for node and none.
std::string extend_path_with_runtime(LocalBrainRuntime runtime);

// The GBrain command for `runtime` with `arguments` appended, the inherited environment with
// PATH set to `path` and then `extra` applied.
std::expected<core::ProcessSpec, std::string> gbrain_command(LocalBrainRuntime runtime,
                                                             const std::string& path,
                                                             const std::vector<std::string>& arguments,
                                                             const core::EnvPairs& extra = {});

// Runs one setup step to its end. Fails with "{label}: {system text}" when it cannot start, and
// with "{label} fehlgeschlagen: {detail}" when it exits otherwise than with 0, the detail being
// the first 400 characters of the trimmed stderr, or of the trimmed stdout when stderr is blank.
// Without `limit` the step may take as long as it needs (installs and database writes).
std::expected<void, std::string> run_step(core::ProcessSpec command, std::string_view label,
                                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

// ---- what the machine has ---------------------------------------------------------------------

enum class ComponentState { available, missing, requires_admin, not_available_on_platform };
std::string_view to_string(ComponentState state);

// Whether the Finder quick action is installed, and in its current version.
struct QuickActionStatus {
  bool installed = false;
  bool current = false;
};
// Asks the system for the quick action; the integrations, which install it, hand it in.
using QuickActionProbe = std::function<QuickActionStatus()>;

struct EnvironmentCheck {
  bool quick_action_installed = false;
  bool quick_action_current = false;
  bool python_bundled = false;
  bool soffice = false;
  bool pdftotext = false;
  bool claude = false;
  bool brew = false;
  LocalBrainRuntime local_brain_runtime = LocalBrainRuntime::none;
  std::string local_brain_runtime_reason;
  ComponentState libreoffice_state = ComponentState::missing;
  ComponentState pdftotext_state = ComponentState::missing;
};

struct LocalBrainStatus {
  bool bun = false;
  bool gbrain = false;       // GBrain is installed for the runtime
  bool initialized = false;  // .gbrain/config.json is a regular file
  std::optional<std::string> version;
  std::optional<LocalBrainRuntime> runtime;  // left out of the JSON form when unset
  std::string stdio_url;
};

// JSON forms, keys in declaration order.
core::ipc::Value to_json(const EnvironmentCheck& check);
core::ipc::Value to_json(const LocalBrainStatus& status);

// Whether an interpreter path is the app bundle's own: case and slash direction aside, it lies in
// the resources' python folder or ends in python/bin/python3.
bool is_bundled_python(std::string_view interpreter);

// The auxiliary tools, the GBrain runtime and the quick action (asked of `quick_action`). Runs
// several short children; never fails.
EnvironmentCheck check_environment(const core::AppHandle& app, const QuickActionProbe& quick_action);

// The local GBrain: runtime, whether it is installed and initialised, its version (asked of
// GBrain only when it is installed) and the stdio URL. Runs up to four short children.
LocalBrainStatus local_brain_status();

// GBrain's own self-test ("doctor --json"): the JSON it printed, whatever its exit status. A run
// that outlasts `limit` (that of an engine run, when none is given) is ended and answers the
// timeout text.
std::expected<core::ipc::Value, std::string> local_brain_doctor();
std::expected<core::ipc::Value, std::string> local_brain_doctor(std::chrono::milliseconds limit);

struct OllamaStatus {
  bool installed = false;
  bool model_present = false;
};
core::ipc::Value to_json(const OllamaStatus& status);

// Whether a line list of "ollama list" names `model`: the same name, or the same up to the first
// colon of both (any tag of the model counts).
bool ollama_lists(std::string_view listing, std::string_view model);
OllamaStatus ollama_status(std::string_view model);
std::expected<std::string, std::string> ollama_pull_model(std::string_view model);
std::expected<std::string, std::string> install_libreoffice();

// The sample note for the first push, and where it is written.
std::string_view example_document_text();
std::expected<std::string, std::string> create_example_document();

// ---- install and update -----------------------------------------------------------------------

// Runtime, GBrain, database, migrations, keys and options, then the default knowledge base's
// URL; reports its phases with "install-local-brain-progress". Each existing part is kept.
std::expected<std::string, std::string> install_local_brain(core::AppHandle& app);
// Reinstalls the pinned package and applies migrations; compares the versions.
std::expected<std::string, std::string> update_local_brain();

// ---- embedding, synthesis and reranker of the local GBrain ------------------------------------

// What GBrain's config.json says it embeds with: the trimmed non-empty "embedding_model", and
// "embedding_dimensions" when it is a non-negative integer (else 0). An unreadable or broken file
// reads as neither.
struct FilePlaneEmbedding {
  std::optional<std::string> model;
  std::uint32_t dims = 0;
};
FilePlaneEmbedding read_file_plane_embedding(const std::filesystem::path& config_path);

enum class EmbeddingMode { noop, reembed, reinit, disable };
std::string_view to_string(EmbeddingMode mode);

// The least destructive way from what GBrain has to what the settings want.
EmbeddingMode decide_embedding_mode(const std::optional<std::string>& desired, std::uint32_t desired_dims,
                                    const FilePlaneEmbedding& current);

struct EmbeddingPlan {
  FilePlaneEmbedding current;
  std::optional<std::string> new_model;
  std::uint32_t new_dims = 0;
  EmbeddingMode mode = EmbeddingMode::noop;
};
core::ipc::Value to_json(const EmbeddingPlan& plan);

std::expected<EmbeddingPlan, std::string> embedding_plan();
std::expected<std::string, std::string> set_embedding_model();
std::expected<std::string, std::string> set_synthesis_model();
std::expected<std::string, std::string> set_reranker();

// The IPC commands of the local GBrain set-up; the environment check asks `quick_action`.
std::vector<core::ipc::Command> commands(QuickActionProbe quick_action);

}  // namespace parloom::onboarding
