// Helpers for the children that the capture pipeline and the GBrain runs start.
#pragma once

#include <string>

namespace parloom::pipeline {

// The PATH for child tools. A GUI-started app inherits a bare PATH that misses Homebrew and
// per-user installs, so those folders go in front: "/opt/homebrew/bin:/usr/local/bin:", the home
// folder's ".local/bin", ":", then the inherited PATH, or "/usr/bin:/bin:/usr/sbin:/sbin" when
// that is unset or empty. Nothing is deduplicated; with HOME unset the ".local/bin" part is
// relative.
std::string build_path_env();

}  // namespace parloom::pipeline
