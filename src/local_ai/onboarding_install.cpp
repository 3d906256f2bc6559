// Sets up a local GBrain from nothing and keeps it current: the Bun runtime or the AVX2-free
// legacy Bun, the pinned GBrain package, its database, migrations, keys and options, and the
// default knowledge base's URL.
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/files.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "local_ai/llama.h"
#include "local_ai/onboarding.h"
#include "local_ai/onboarding_internal.h"
#include "parloom/build_info.h"
#include "settings/proxy.h"
#include "settings/settings.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
using Done = std::expected<void, std::string>;
using Text = std::expected<std::string, std::string>;

constexpr std::string_view progress_event = "install-local-brain-progress";

// One Bun release zip and the texts its steps fail with.
struct BunRelease {
  std::string url;
  std::string_view digest;
  fs::path install_dir;
  fs::path program;
  std::string_view temp_prefix;
  std::string_view download_label;
  std::string_view unpack_label;
  std::string_view name;  // "Legacy-Bun" or "Bun" in the error texts
};

std::string release_url(std::string_view version) {
  return core::download_url(build::release_host, "/oven-sh/bun/releases/download/bun-v" + std::string(version) +
                                                     "/bun-darwin-aarch64.zip");
}

// Downloads the zip, checks its digest before anything of it is used, and unpacks its program.
// The download is deleted whatever the outcome, also when the application ends during it or
// during the unpacking.
Done install_bun_release(core::Downloads& downloads, const BunRelease& release, const std::string& path,
                         const core::EnvPairs& proxy) {
  const std::string name(release.name);
  std::error_code error;
  fs::create_directories(release.install_dir, error);
  if (error) {
    return std::unexpected(name + "-Installationsordner " + release.install_dir.string() +
                           " anlegen fehlgeschlagen: " + error.message());
  }
  auto zip = core::create_temp_file(release.temp_prefix, ".zip", "");
  if (!zip) return std::unexpected("Temp-Datei fuer " + name + "-Download anlegen fehlgeschlagen: " + zip.error());
  // Quitting while it is checked or unpacked must not leave it in the temporary folder either.
  const auto held = downloads.hold(zip->path());
  // A download: no time limit. A part of the zip is no use to a later install.
  if (auto fetched = step_outcome(
          downloads.run({.argv = {core::tool_path("curl"), "-fsSL", "-o", zip->path().string(), release.url},
                         .environment = environment_with_path(path, proxy)},
                        zip->path(), core::Downloads::Partial::removed),
          release.download_label, std::nullopt);
      !fetched) {
    return fetched;
  }
  const auto digest = core::sha256_hex_of_file(zip->path());
  if (!digest) {
    return std::unexpected(name + "-Archiv " + zip->path().string() + " lesen fehlgeschlagen: " + digest.error());
  }
  if (*digest != release.digest) {
    return std::unexpected(name + "-Checksumme stimmt nicht: erwartet " + std::string(release.digest) + ", erhalten " +
                           *digest +
                           ". Download wurde verworfen, das Archiv wurde geloescht und das Binary wird nicht "
                           "ausgefuehrt. Das schuetzt vor einem kompromittierten Release-Asset oder einem "
                           "Man-in-the-Middle-Angriff.");
  }
  // The exit ends the unpacking and removes the folder it writes, whose program nothing would move
  // into place any more.
  const auto unpack_folder = release.install_dir / "bun-darwin-aarch64";
  if (auto unpacked = step_outcome(downloads.run({.argv = {core::tool_path("unzip"), "-o", zip->path().string(), "-d",
                                                           release.install_dir.string()},
                                                  .environment = environment_with_path(path)},
                                                 unpack_folder, core::Downloads::Partial::removed,
                                                 core::limits::conversion),
                                   release.unpack_label, core::limits::conversion);
      !unpacked) {
    return unpacked;
  }
  const auto unpacked = unpack_folder / "bun";
  if (fs::exists(unpacked, error)) {
    fs::rename(unpacked, release.program, error);
    if (error) return std::unexpected(name + " verschieben fehlgeschlagen: " + error.message());
  } else if (!fs::exists(release.program, error)) {
    return std::unexpected(name + "-Binary nach Entpacken nicht gefunden unter " + unpacked.string());
  }
  static_cast<void>(fs::status(release.program, error));
  if (error) return std::unexpected(name + "-Metadata lesen fehlgeschlagen: " + error.message());
  fs::permissions(release.program, static_cast<fs::perms>(0755), error);
  if (error) return std::unexpected(name + "-Permissions setzen fehlgeschlagen: " + error.message());
  return {};
}

fs::path install_runner_path(LocalBrainRuntime runtime) {
  if (runtime == LocalBrainRuntime::bun || runtime == LocalBrainRuntime::none) return bun_path();
  return core::tool_path("npm");
}

// The GBrain package install without the package: the home folder's Bun with "install", "-g" for
// bun and none, npm (found on the step's PATH) with "install", "-g", "--allow-git=all",
// "--ignore-scripts" for the npm runtimes.
std::vector<std::string> runtime_install_command(LocalBrainRuntime runtime) {
  if (runtime == LocalBrainRuntime::bun || runtime == LocalBrainRuntime::none) {
    return {install_runner_path(runtime).string(), "install", "-g"};
  }
  return {install_runner_path(runtime).string(), "install", "-g", "--allow-git=all", "--ignore-scripts"};
}

// "install-local-brain-progress" to every window: {phase, pct, note}; a failed send is dropped.
void emit_local_brain_progress(core::AppHandle& app, std::string_view phase, std::uint8_t pct, std::string_view note) {
  llama::emit_to(app, progress_event, phase, pct, note);
}

// The pinned Bun release into .bun/bin, and the pinned legacy Bun into its folder: each zip is
// checked against its digest before anything of it is unpacked, and deleted afterwards.
Done install_bun_unix(core::Downloads& downloads, const std::string& path, const core::EnvPairs& proxy) {
  return install_bun_release(downloads, {.url = release_url(build::bun_version),
                                         .digest = build::bun_zip_sha256,
                                         .install_dir = bun_path().parent_path(),
                                         .program = bun_path(),
                                         .temp_prefix = "parloom-bun-",
                                         .download_label = "Bun herunterladen",
                                         .unpack_label = "Bun-Installation",
                                         .name = "Bun"},
                             path, proxy);
}

Done install_legacy_bun_unix(core::Downloads& downloads, const std::string& path, const core::EnvPairs& proxy) {
  return install_bun_release(downloads, {.url = release_url(legacy_bun_version),
                                         .digest = build::legacy_bun_zip_sha256,
                                         .install_dir = legacy_bun_install_dir(),
                                         .program = legacy_bun_path(),
                                         .temp_prefix = "parloom-bun-legacy-",
                                         .download_label = "Legacy-Bun herunterladen",
                                         .unpack_label = "Legacy-Bun entpacken",
                                         .name = "Legacy-Bun"},
                             path, proxy);
}

core::ProcessSpec package_install(LocalBrainRuntime runtime, const std::string& path, const core::EnvPairs& proxy) {
  auto argv = runtime_install_command(runtime);
  argv.emplace_back(build::gbrain_package);
  return {.argv = std::move(argv), .environment = environment_with_path(path, proxy)};
}

// GBrain's own options that the install sets, in order: the priority tags and the spend posture,
// then the synthesis model when the settings name one.
std::vector<std::pair<std::vector<std::string>, std::string_view>> install_options(const settings::Settings& settings) {
  std::vector<std::pair<std::vector<std::string>, std::string_view>> options = {
      {{"config", "set", "emotional_weight.high_tags", R"(["prioritaet","wichtig","entscheidung","deadline","dringend"])"},
       "Prioritaets-Tags"},
      {{"config", "set", "spend.posture", "tokenmax"}, "Spend-Gates"},
  };
  if (const auto model = settings::synthesis_model_arg(settings)) {
    options.push_back({{"config", "set", "models.default", *model}, "Synthese-Modell"});
  }
  return options;
}

// The API keys of the settings into GBrain's config.json; a file that is no object stays as it is.
void save_keys(const settings::Settings& settings) {
  const auto openai = trimmed(settings.embedding_api_key);
  const bool with_openai = trimmed(settings.embedding_provider) == "openai" && !openai.empty();
  std::string anthropic;
  for (const auto& profile : settings.llm_profiles) {
    if (profile.id == settings.default_profile) anthropic = trimmed(profile.anthropic_api_key);
  }
  static_cast<void>(edit_gbrain_config([&](nlohmann::json& config) {
    if (with_openai) config["openai_api_key"] = openai;
    if (!anthropic.empty()) config["anthropic_api_key"] = anthropic;
  }));
  // A file that was not rewritten keeps its content but still becomes private.
  std::error_code error;
  if (fs::exists(gbrain_config_path(), error)) fs::permissions(gbrain_config_path(), static_cast<fs::perms>(0600), error);
}

}  // namespace

Text install_local_brain(core::AppHandle& app) {
  auto runtime = detect_local_brain_runtime().runtime;
  auto path = extend_path_with_runtime(runtime);
  const auto proxy = proxy::system_proxy_env();

  bool bun_installed = false;
  if (runtime == LocalBrainRuntime::none) {
    emit_local_brain_progress(app, "bun", 0, "Installing Bun runtime");
    if (auto done = install_bun_unix(app.downloads(), path, proxy); !done) return std::unexpected(done.error());
    runtime = detect_local_brain_runtime().runtime;
    path = extend_path_with_runtime(runtime);
    bun_installed = true;
  }
  if (runs_on_legacy_bun(runtime) && !core::is_file(legacy_bun_path())) {
    emit_local_brain_progress(app, "bun", 50, "Installing legacy Bun runtime (AVX2-free)");
    if (auto done = install_legacy_bun_unix(app.downloads(), path, proxy); !done) return std::unexpected(done.error());
    emit_local_brain_progress(app, "bun", 100, bun_installed ? "Bun runtime installed" : "Legacy Bun runtime installed");
  } else if (bun_installed) {
    emit_local_brain_progress(app, "bun", 100, "Bun runtime installed");
  }

  // The npm runtimes never create this file, so their package install runs at every install.
  if (!core::is_file(local_gbrain_path())) {
    emit_local_brain_progress(app, "gbrain", 0, "Installing GBrain");
    if (auto done = run_step(package_install(runtime, path, proxy), "GBrain-Installation"); !done) {
      return std::unexpected(done.error());
    }
    emit_local_brain_progress(app, "gbrain", 100, "GBrain installed");
  }

  const auto stored = settings::load();
  if (!core::is_file(gbrain_config_path())) {
    emit_local_brain_progress(app, "init", 0, "Initializing GBrain");
    std::vector<std::string> init = {"init", "--pglite"};
    if (const auto model = settings::embedding_model_arg(stored)) {
      init.insert(init.end(), {"--embedding-model", *model});
      if (const auto dims = settings::embedding_dims_for(stored); dims != 0) {
        init.insert(init.end(), {"--embedding-dimensions", std::to_string(dims)});
      }
    } else {
      init.emplace_back("--no-embedding");
    }
    const auto embedding = settings::embedding_env(stored);
    if (!embedding) return std::unexpected(embedding.error());
    auto command = gbrain_command(runtime, path, init, proxy);
    if (!command) return std::unexpected(command.error());
    settings::apply_run_env(*command, *embedding);
    // It writes the database: no time limit.
    if (auto done = run_step(std::move(*command), "GBrain-Initialisierung"); !done) return std::unexpected(done.error());
    emit_local_brain_progress(app, "init", 100, "GBrain initialized");
  }

  emit_local_brain_progress(app, "migrate", 0, "Applying migrations");
  if (auto done = apply_migrations(runtime, path); !done) return std::unexpected(done.error());
  emit_local_brain_progress(app, "migrate", 100, "Migrations applied");

  emit_local_brain_progress(app, "config", 0, "Saving API keys and config");
  save_keys(stored);
  const auto limit = config_run_limit(stored);
  for (const auto& [arguments, label] : install_options(stored)) {
    auto option = gbrain_command(runtime, path, arguments);
    if (!option) return std::unexpected(option.error());
    static_cast<void>(run_step(std::move(*option), label, limit));
  }
  apply_reranker_config(stored, path, runtime);

  // Only the install's own changes go into the stored settings, so that a save made while it ran
  // survives. The URL's probe (npm may be asked) runs before the update takes the writer lock.
  std::optional<std::string> save_error;
  const std::string local_url = local_brain_url();
  const auto saved = settings::update([&local_url](settings::Settings& settings) {
    settings::refresh_default_gbrain_url(settings, local_url);
    settings.schema_version = settings::current_schema;
    settings::sync_legacy_fields(settings);
  });
  if (!saved) {
    std::fprintf(stderr, "[parloom] install_local_brain: save_settings fehlgeschlagen -- %s\n", saved.error().c_str());
    save_error = saved.error();
  }

  std::string result = "Lokales GBrain eingerichtet (" + gbrain_version(runtime, path).value_or("") + ")";
  emit_local_brain_progress(app, "config", 100, "Config saved");
  emit_local_brain_progress(app, "done", 100, "Local GBrain ready");
  if (save_error) {
    result += " -- Achtung: Einstellungen konnten nicht gespeichert werden (" + *save_error +
              "). Der naechste Speicherversuch repariert es.";
  }
  return result;
}

Text update_local_brain() {
  const auto runtime = detect_local_brain_runtime().runtime;
  if (!gbrain_installed_for(runtime)) {
    return std::unexpected(std::string("Lokales GBrain ist nicht installiert -- zuerst einrichten."));
  }
  const auto path = extend_path_with_runtime(runtime);
  const auto proxy = proxy::system_proxy_env();
  const auto old_version = gbrain_version(runtime, path).value_or("");
  if (auto done = run_step(package_install(runtime, path, proxy), "GBrain-Update"); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = apply_migrations(runtime, path); !done) return std::unexpected(done.error());
  const auto new_version = gbrain_version(runtime, path).value_or("");
  if (old_version != new_version) return "GBrain aktualisiert: " + old_version + " -> " + new_version;
  return "GBrain ist aktuell (" + new_version + ")";
}

}  // namespace parloom::onboarding
