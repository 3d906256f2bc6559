// The default inbox: the folder in the home folder that files opened with Parloom are copied
// into, and that the inbox watcher takes them from.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace parloom::inbox {

// HOME joined with "Parloom Inbox"; none when HOME is unset or not valid text.
std::optional<std::filesystem::path> default_inbox();

// Makes sure the default inbox and its "Importiert" folder exist (a failure to create them is
// ignored) and gives the inbox's path, or the error text when there is no default inbox.
std::expected<std::string, std::string> inbox_path();

}  // namespace parloom::inbox
