#include "capture/pipeline.h"

#include <filesystem>

#include "core/files.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/paths.h"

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
  // Where the tool resolver's override folder is set (tests, the Linux run script), it stands in
  // for the package managers' folders too, so what the machine has installed there stays out.
  const auto tools = core::env_var(core::tools_dir_variable);
  const std::string package_folders =
      tools && !tools->empty() ? *tools : std::string("/opt/homebrew/bin:/usr/local/bin");
  return package_folders + ":" + local_bin.string() + ":" + inherited_path_or_fallback();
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
  const fs::path given = script_path(app);
  // The run starts in the script's folder, where a relative path would name another file: the
  // script goes by its absolute path, taken from Parloom's own working directory.
  std::error_code ec;
  fs::path script = fs::absolute(given, ec);
  if (ec) script = given;
  core::ProcessSpec launch;
  launch.argv = {python_path(app), script.string()};
  if (given.has_parent_path()) launch.working_directory = script.parent_path();
  core::Environment env = core::Environment::inherited();
  env.set("PATH", build_path_env());
  env.set("PYTHONUTF8", "1");
  env.set("PARLOOM_BUNDLE_ID", "de.halvard.parloom");
  env.remove("PYTHONHOME");
  env.remove("PYTHONPATH");
  launch.environment = std::move(env);
  return launch;
}

std::string timeout_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Zeitüberschreitung: nach " + std::to_string(seconds) + " s abgebrochen";
}

}  // namespace parloom::pipeline
