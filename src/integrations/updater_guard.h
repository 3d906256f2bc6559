// Makes sure the update's download has a temporary directory it can write to: the process's own,
// else the same folder created, else "updater-tmp" in the data directory for the rest of the
// process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ipc.h"

namespace parloom::updater_guard {

// A directory into which an empty probe file of a random name can be made (and is removed again).
bool is_usable_dir(const std::filesystem::path& folder);

std::expected<void, std::string> ensure_updater_temp_dir();

std::vector<core::ipc::Command> commands();

}  // namespace parloom::updater_guard
