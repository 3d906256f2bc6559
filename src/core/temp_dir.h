// The process's temporary directory. It is read from TMPDIR (else /tmp) until the process picks
// another one; the pick is kept here, under a lock, instead of in the environment, which other
// threads read without one. Every temporary file of the process is made in this folder, and every
// child started afterwards is given it as TMPDIR.
#pragma once

#include <filesystem>
#include <optional>

namespace parloom::core {

std::filesystem::path temp_dir();

// The folder picked in place of the environment's, when one was.
std::optional<std::filesystem::path> chosen_temp_dir();

// From now on temp_dir() answers `folder`.
void choose_temp_dir(std::filesystem::path folder);

// Back to the environment's folder; for tests that pick one.
void forget_chosen_temp_dir();

}  // namespace parloom::core
