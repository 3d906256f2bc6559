// Where Parloom finds the outside programs it starts. Each caller names the program as the
// target system has it ("/usr/bin/osascript", "curl"); the folder named by PARLOOM_TOOLS_DIR, set
// only by the test suite and the Linux run script, replaces any of them that it holds, so that
// every step runs against the stand-ins on a machine without those programs.
#pragma once

#include <string>
#include <string_view>

namespace parloom::core {

inline constexpr const char* tools_dir_variable = "PARLOOM_TOOLS_DIR";

// The program to start for `program`: the override folder's executable of the same file name when
// there is one, else `program` unchanged (a bare name is then looked up on the child's PATH).
std::string tool_path(std::string_view program);

// Set, like the tools folder, only by the test suite and the Linux run script: a plain
// "http://127.0.0.1:PORT" that replaces the host of every download, so installs run against the
// local download stand-in (stand-ins/downloads/serve.py).
inline constexpr const char* download_host_variable = "PARLOOM_DOWNLOAD_HOST";

// `host` + `path`, with the override host in place of `host` when one is set.
std::string download_url(std::string_view host, std::string_view path);

}  // namespace parloom::core
