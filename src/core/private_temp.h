// The process's own folder for work files, inside the system temporary directory. It is made
// with mkdtemp (mode 0700, a name nobody can guess), so no other user can read a work file,
// place one in advance or swap one for a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace parloom::core {

// A real folder (not a link) owned by this user and closed to everyone else.
bool is_private_dir(const std::filesystem::path& dir);

// The folder, made on first use and made anew when it is gone (or no longer ours alone); the
// system's error text when it cannot be made (the next call tries again).
std::expected<std::filesystem::path, std::string> private_temp_dir();

}  // namespace parloom::core
