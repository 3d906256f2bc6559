// Carries the embedding, synthesis and reranker choices of the settings into the local GBrain.
#include <system_error>

#include "core/files.h"
#include "core/json_text.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "local_ai/onboarding.h"
#include "local_ai/onboarding_internal.h"
#include "settings/settings.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
namespace utf8 = core::utf8;
using Text = std::expected<std::string, std::string>;

constexpr std::string_view not_installed_text = "Lokales GBrain ist nicht installiert -- zuerst einrichten.";

// What every model command starts with: the runtime, PATH and the settings.
struct Run {
  // Filled once by start_run and kept to the end of the command, so all its steps use the same
  // runtime, PATH and settings, even when a save happens in between.
  LocalBrainRuntime runtime;
  std::string path;
  settings::Settings settings;
};

// The installation check comes first, so a command ends with this text before it has read the
// settings or changed anything. Callers hand the error on as it is.
std::expected<Run, std::string> start_run() {
  const auto runtime = detect_local_brain_runtime().runtime;
  if (!gbrain_installed_for(runtime)) return std::unexpected(std::string(not_installed_text));
  return Run{runtime, extend_path_with_runtime(runtime), settings::load()};
}

}  // namespace

std::string_view to_string(EmbeddingMode mode) {
  switch (mode) {
    case EmbeddingMode::noop: return "noop";
    case EmbeddingMode::reembed: return "reembed";
    case EmbeddingMode::reinit: return "reinit";
    case EmbeddingMode::disable: return "disable";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks enum switches can point out a mode that was added but not named here.
  return "noop";
}

std::chrono::milliseconds config_run_limit(const settings::Settings& settings) {
  return core::limits::one_shot(settings.claude_timeout);
}

// The file is written only in the last step, so a failed read, parse, check or dump leaves it
// untouched. `change` runs at most once, and only on an object.
std::expected<void, std::string> edit_gbrain_config(const std::function<void(nlohmann::json&)>& change) {
  const auto path = gbrain_config_path();
  const auto text = core::read_text_file(path);
  if (!text) return std::unexpected("config.json lesen: " + text.error().text);
  auto parsed = core::parse_json_text(*text);
  if (!parsed) return std::unexpected("config.json parsen: " + parsed.error());
  nlohmann::json config = std::move(*parsed);
  // Has to come before `change`: the callers assign with a text key, which the JSON library
  // refuses on an array or a plain value and which would turn a null into a new object.
  if (!config.is_object()) return std::unexpected(std::string("config.json hat ein unerwartetes Format"));
  change(config);
  std::string out;
  // dump throws when a string is not valid UTF-8, which a key or model name from the settings
  // could bring in. Caught here, it becomes an error text like the other failures.
  try {
    out = config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected("config.json serialisieren: " + std::string(e.what()));
  }
  // The file holds API keys: a new file, private from its creation, renamed over the one a
  // dotfiles link ends in, so that the link stays.
  auto written = core::write_file_through_links(path, out, 0600);
  if (!written) return std::unexpected("config.json schreiben: " + written.error());
  return {};
}

// Reports no failure: a file that cannot be read as an object gives the same result as one without
// these members. Both callers therefore check first that config.json exists.
FilePlaneEmbedding read_file_plane_embedding(const fs::path& config_path) {
  const auto config = core::read_json_object(config_path);
  FilePlaneEmbedding current;
  if (!config) return current;
  if (const auto model = config->find("embedding_model"); model != config->end() && model->is_string()) {
    // Blanks around the name do not make it a different model, and a name of blanks alone counts
    // as no model.
    auto name = trimmed(model->get<std::string>());
    if (!name.empty()) current.model = std::move(name);
  }
  if (const auto dims = config->find("embedding_dimensions"); dims != config->end()) {
    // Takes whole numbers from 0 up, stored signed or unsigned. 768 is taken, while -1, 768.5 and
    // the text "768" leave the default in place.
    if (dims->is_number_unsigned() || (dims->is_number_integer() && dims->get<std::int64_t>() >= 0)) {
      current.dims = static_cast<std::uint32_t>(dims->get<std::uint64_t>());
    }
  }
  return current;
}

namespace {

// Sets "embedding_model" of GBrain's config.json; the other members stay.
std::expected<void, std::string> write_file_plane_embedding_model(const std::string& model) {
  return edit_gbrain_config([&](nlohmann::json& config) { config["embedding_model"] = model; });
}

// Keeps one database generation more: brain.pglite.bak becomes brain.pglite.bak.prev.
void rotate_pglite_backup() {
  const auto backup = gbrain_config_path().parent_path() / "brain.pglite.bak";
  const auto previous = gbrain_config_path().parent_path() / "brain.pglite.bak.prev";
  std::error_code error;
  // Without a backup it returns before the removal, so the older generation survives.
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // backup.
  if (!fs::exists(fs::symlink_status(backup, error))) return;
  // A rename cannot replace a folder that has content, so the old generation goes first. Errors
  // are dropped here: a failed rotation does not stop the rebuild that follows it.
  fs::remove_all(previous, error);
  fs::rename(backup, previous, error);
}

}  // namespace

// Only adds or replaces the key. With another provider or a blank key it returns early, and an
// openai_api_key already in the file stays.
void persist_openai_embedding_key(const settings::Settings& settings) {
  const auto key = trimmed(settings.embedding_api_key);
  if (trimmed(settings.embedding_provider) != "openai" || key.empty()) return;
  static_cast<void>(edit_gbrain_config([&](nlohmann::json& config) { config["openai_api_key"] = key; }));
}

// The switch is written in either case, the model only when there is one, so turning the reranker
// off leaves the old search.reranker.model in place. The two runs are independent: the second is
// tried even if the first failed.
void apply_reranker_config(const settings::Settings& settings, const std::string& path, LocalBrainRuntime runtime) {
  const auto model = settings::reranker_model_arg(settings);
  const auto limit = config_run_limit(settings);
  if (auto on = gbrain_command(runtime, path, {"config", "set", "search.reranker.enabled", model ? "true" : "false"})) {
    static_cast<void>(run_step(std::move(*on), "Reranker an/aus", limit));
  }
  if (!model) return;
  if (auto chosen = gbrain_command(runtime, path, {"config", "set", "search.reranker.model", *model})) {
    static_cast<void>(run_step(std::move(*chosen), "Reranker-Modell", limit));
  }
}

// The one place that chooses the mode. embedding_plan and set_embedding_model both call it, so for
// the same settings and config.json the plan names what the command then does.
EmbeddingMode decide_embedding_mode(const std::optional<std::string>& desired, std::uint32_t desired_dims,
                                    const FilePlaneEmbedding& current) {
  if (!desired) return current.model ? EmbeddingMode::disable : EmbeddingMode::noop;
  if (!current.model) return EmbeddingMode::reinit;
  if (*desired == *current.model && desired_dims == current.dims) return EmbeddingMode::noop;
  // Here the name or the size differs. Equal sizes mean that only the name changed, as from one
  // model with 1024 to another with 1024, and the pages can be embedded again in the existing
  // database. 1024 to 768 needs a rebuild, and so does 0 on both sides, because 0 names no size
  // that could be compared.
  if (desired_dims == current.dims && desired_dims != 0) return EmbeddingMode::reembed;
  return EmbeddingMode::reinit;
}

// Changes nothing. It puts the choice in the settings next to what config.json holds and reports
// the mode that follows from the two.
std::expected<EmbeddingPlan, std::string> embedding_plan() {
  if (!core::is_file(gbrain_config_path())) {
    return std::unexpected(std::string("Lokales GBrain ist noch nicht initialisiert."));
  }
  // Reads files only: the settings without the runtime probe, whose URL plays no part here.
  const auto stored = settings::load_without_probe();
  EmbeddingPlan plan;
  plan.current = read_file_plane_embedding(gbrain_config_path());
  plan.new_model = settings::embedding_model_arg(stored);
  plan.new_dims = settings::embedding_dims_for(stored);
  plan.mode = decide_embedding_mode(plan.new_model, plan.new_dims, plan.current);
  return plan;
}

core::ipc::Value to_json(const EmbeddingPlan& plan) {
  core::ipc::Value out = core::ipc::Value::object();
  out["current_model"] = plan.current.model ? core::ipc::Value(*plan.current.model) : core::ipc::Value(nullptr);
  out["current_dims"] = plan.current.dims;
  out["new_model"] = plan.new_model ? core::ipc::Value(*plan.new_model) : core::ipc::Value(nullptr);
  out["new_dims"] = plan.new_dims;
  out["mode"] = to_string(plan.mode);
  // True for the two modes that set_embedding_model carries out by building the database anew.
  // reembed only recomputes the embeddings and noop does nothing.
  out["destructive"] = plan.mode == EmbeddingMode::reinit || plan.mode == EmbeddingMode::disable;
  return out;
}

// The checks, the decision and the embedding environment all come before the first change, so a
// failure up to there leaves GBrain as it was. After that, reembed works on the existing database,
// while reinit and disable share the rebuild at the end.
Text set_embedding_model() {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  if (!core::is_file(gbrain_config_path())) {
    return std::unexpected(std::string("Lokales GBrain ist noch nicht initialisiert -- bitte zuerst einrichten."));
  }
  const auto desired = settings::embedding_model_arg(run->settings);
  const auto dims = settings::embedding_dims_for(run->settings);
  const auto current = read_file_plane_embedding(gbrain_config_path());
  const auto mode = decide_embedding_mode(desired, dims, current);

  if (mode == EmbeddingMode::noop) {
    // noop without a wanted model means that config.json names none either. With one, name and
    // size both match already.
    if (!desired) return std::string("Embedding ist bereits deaktiviert");
    return "Embedding ist bereits auf " + *desired;
  }
  // Every page's text goes to the embedding server: nothing changes while another program holds it.
  const auto embedding = settings::embedding_env(run->settings);
  if (!embedding) return std::unexpected(embedding.error());
  if (mode == EmbeddingMode::reembed) {
    // The embed command names no model, so the new name has to be in config.json before it runs.
    // Both *desired here and *current.model below hold a value, since decide_embedding_mode
    // returns reembed only when both are set.
    if (auto written = write_file_plane_embedding_model(*desired); !written) return std::unexpected(written.error());
    persist_openai_embedding_key(run->settings);
    auto embed = gbrain_command(run->runtime, run->path, {"embed", "--stale"});
    if (embed) settings::apply_run_env(*embed, *embedding);
    // A command that could not be built counts as a failed step, so it too reaches the branch that
    // puts the old model name back.
    auto embedded = embed ? run_step(std::move(*embed), "Embeddings neu berechnen")
                          : std::expected<void, std::string>(std::unexpected(embed.error()));
    if (!embedded) {
      // Left with the new name, the next plan would call the old vectors current.
      static_cast<void>(write_file_plane_embedding_model(*current.model));
      return std::unexpected(embedded.error());
    }
    return "Embedding auf " + *desired + " umgestellt (Seiten neu berechnet, nichts verworfen)";
  }

  // Only disable and reinit get this far. Without a wanted model the mode would be noop or
  // disable, so *desired holds a value in the reinit branch.
  const std::vector<std::string> rebuild =
      mode == EmbeddingMode::disable
          ? std::vector<std::string>{"init", "--pglite", "--force", "--no-embedding"}
          : std::vector<std::string>{"reinit-pglite", "--embedding-model", *desired, "--embedding-dimensions",
                                     std::to_string(dims), "--yes", "--no-sync"};
  auto command = gbrain_command(run->runtime, run->path, rebuild);
  if (!command) return std::unexpected(command.error());
  settings::apply_run_env(*command, *embedding);
  // Placed after the command has been built and its environment set: if the build fails, the
  // function has already returned and both backup generations are as they were.
  if (mode == EmbeddingMode::reinit) rotate_pglite_backup();
  if (auto step = run_step(std::move(*command), "Embedding-Umstellung"); !step) return std::unexpected(step.error());
  // The rebuilt database gets the same migrations as one from a first install. If they fail, the
  // command reports the error although the rebuild itself is done.
  if (auto step = apply_migrations(run->runtime, run->path); !step) return std::unexpected(step.error());
  persist_openai_embedding_key(run->settings);
  if (mode == EmbeddingMode::disable) return std::string("Embedding deaktiviert (Keyword-Suche)");
  return "Embedding umgestellt auf " + *desired;
}

Text set_synthesis_model() {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  const bool bundled = trimmed(run->settings.synthesis_provider) == "bundled";
  const auto model = settings::synthesis_model_arg(run->settings);
  const auto limit = config_run_limit(run->settings);
  // One GBrain config run under the shared limit. A command that cannot be built gives the same
  // kind of error as a failed run, so each caller tests or drops a single result.
  const auto config_step = [&](std::vector<std::string> arguments, std::string_view label) {
    auto command = gbrain_command(run->runtime, run->path, arguments);
    if (!command) return std::expected<void, std::string>(std::unexpected(command.error()));
    return run_step(std::move(*command), label, limit);
  };
  // Back to the default: both options are unset, and the returned text does not depend on how
  // those two runs ended.
  if (!model) {
    static_cast<void>(config_step({"config", "unset", "models.default"}, "Synthese-Modell zuruecksetzen"));
    static_cast<void>(config_step({"config", "unset", "expansion_model"}, "Expansions-Modell zuruecksetzen"));
    return std::string("Synthese nutzt wieder das Standardmodell (Claude)");
  }
  // The only step whose failure fails the command. It comes first, so expansion_model is left
  // alone when the main model could not be set.
  if (auto set = config_step({"config", "set", "models.default", *model}, "Synthese-Modell"); !set) {
    return std::unexpected(set.error());
  }
  // The bundled model also takes over expansion. For other providers the option is removed, so a
  // value left from an earlier bundled choice does not stay in force.
  static_cast<void>(config_step(bundled ? std::vector<std::string>{"config", "set", "expansion_model", *model}
                                        : std::vector<std::string>{"config", "unset", "expansion_model"},
                                "Expansions-Modell"));
  return "Synthese laeuft ueber " + *model;
}

// The text follows the settings, not the outcome of the runs, because apply_reranker_config drops
// their failures.
Text set_reranker() {
  auto run = start_run();
  if (!run) return std::unexpected(run.error());
  apply_reranker_config(run->settings, run->path, run->runtime);
  const auto model = settings::reranker_model_arg(run->settings);
  return model ? "Reranker aktiv: " + *model : std::string("Reranker aus");
}

}  // namespace parloom::onboarding
