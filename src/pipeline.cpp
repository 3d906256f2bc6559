/*
 * Puts together the child process that runs the engine. Interpreter and script are each chosen
 * from an override variable, then the app's resources, then a fallback, and engine_command joins
 * them with a working directory and an adjusted environment. Callers can lay their own pairs over
 * that environment with apply_env.
 */
#include "pipeline.h"

#include <filesystem>

#include "core/files.h"
#include "core/utf8.h"
#include "paths.h"

namespace parloom::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* fallback_system_path = "/usr/bin:/bin:/usr/sbin:/sbin";

std::string inherited_path_or_fallback() {
  const auto inherited = core::env_var("PATH");
  return inherited && !inherited->empty() ? *inherited : fallback_system_path;
}

using core::is_file;

std::string path_text(const fs::path& p) { return core::utf8::lossy(p.string()); }

}  // namespace

std::string build_path_env() {
  const auto local_bin = fs::path(paths::home()) / ".local/bin";
  return "/opt/homebrew/bin:/usr/local/bin:" + local_bin.string() + ":" +
         inherited_path_or_fallback();
}

std::string python_path(const core::AppHandle& app) {
  if (auto overridden = core::env_var("FERRYDOCK_PYTHON")) return *overridden;
  const auto bundled = app.resource_dir() / "python/bin/python3";
  if (is_file(bundled)) return path_text(bundled);
  return "python3";
}

std::string script_path(const core::AppHandle& app) {
  if (auto overridden = core::env_var("FERRYDOCK_SCRIPT")) return *overridden;
  const auto bundled = app.resource_dir() / "ferry_dock.py";
  if (is_file(bundled)) return path_text(bundled);
  return (fs::path(paths::home()) / "Git/tidewright/ferry_dock.py").string();
}

core::ProcessSpec engine_command(const core::AppHandle& app) {
  const std::string script = script_path(app);
  core::ProcessSpec launch;
  launch.argv = {python_path(app), script};
  const fs::path folder = fs::path(script).parent_path();
  // A script given as a bare file name has no parent folder; the working directory then keeps the
  // spec's default.
  if (!folder.empty()) launch.working_directory = folder;
  // Starting from the inherited set lets variables not named below reach the child unchanged.
  core::Environment env = core::Environment::inherited();
  env.set("PATH", build_path_env());
  env.set("PYTHONUTF8", "1");
  env.set("PARLOOM_BUNDLE_ID", "de.halvard.parloom");
  // Either variable, if inherited, could point the interpreter at another installation's library
  // or modules.
  env.remove("PYTHONHOME");
  env.remove("PYTHONPATH");
  launch.environment = std::move(env);
  return launch;
}

void apply_env(core::Environment& environment, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    if (value.empty()) {
      environment.remove(name);
    } else {
      environment.set(name, value);
    }
  }
}

std::chrono::milliseconds one_shot_limit(std::uint32_t claude_timeout_seconds) {
  // The larger value wins: 60 s gives the floor of 15 min, 1200 s gives 25 min.
  return std::max<std::chrono::milliseconds>(15min, std::chrono::seconds(claude_timeout_seconds) + 5min);
}

std::chrono::milliseconds check_limit(std::uint32_t claude_timeout_seconds) {
  // 30 s gives the floor of 2 min, 120 s gives 3 min.
  return std::max<std::chrono::milliseconds>(2min, std::chrono::seconds(claude_timeout_seconds) + 1min);
}

std::string timeout_text(std::chrono::milliseconds limit) {
  // The cast drops a part of a second, so 90500 ms reads as 90.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Zeitüberschreitung: nach " + std::to_string(seconds) + " s abgebrochen";
}

}  // namespace parloom::pipeline
