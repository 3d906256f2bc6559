// How every engine run is built: interpreter, script, working directory, PATH and the fixed
// variables. No other module knows where the engine lives.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/environment.h"
#include "core/process.h"

namespace parloom::pipeline {

// Ordered (name, value) pairs applied to a child's environment in list order, so a later pair of
// the same name wins. A pair with an empty value removes the variable.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The PATH for child tools. A GUI-started app inherits a bare PATH that misses Homebrew and
// per-user installs, so those folders go in front: "/opt/homebrew/bin:/usr/local/bin:", the home
// folder's ".local/bin", ":", then the inherited PATH, or "/usr/bin:/bin:/usr/sbin:/sbin" when
// that is unset or empty. Nothing is deduplicated; with HOME unset the ".local/bin" part is
// relative.
std::string build_path_env();

// FERRYDOCK_PYTHON as it stands, else the bundle's python/bin/python3, else "python3".
std::string python_path(const core::AppHandle& app);
// FERRYDOCK_SCRIPT as it stands, else the bundle's ferry_dock.py, else the developer checkout.
std::string script_path(const core::AppHandle& app);

// An engine run without its flag: argv = interpreter and script, the script's folder as working
// directory, the inherited environment with PATH, PYTHONUTF8=1 and PARLOOM_BUNDLE_ID set and
// PYTHONHOME and PYTHONPATH removed. Callers append the flag and its arguments, choose the streams
// and apply their pairs.
core::ProcessSpec engine_command(const core::AppHandle& app);

void apply_env(core::Environment& environment, const EnvPairs& pairs);

// Time limits of runs that can otherwise wait forever, from the configured Claude time-out.
std::chrono::milliseconds one_shot_limit(std::uint32_t claude_timeout_seconds);
std::chrono::milliseconds check_limit(std::uint32_t claude_timeout_seconds);

// The error of a run that ran out of time.
std::string timeout_text(std::chrono::milliseconds limit);

}  // namespace parloom::pipeline
