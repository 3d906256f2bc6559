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

}  // namespace parloom::core
