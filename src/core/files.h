// Whole-file reads and writes. Files the application owns are replaced whole: the new content goes to a fresh file beside the
// target, which is then renamed over it. A reader sees the old file or the new one, never a
// half-written one, and a failed write leaves the old file as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace parloom::core {

// Writes all of `data` to `fd`, retrying short writes; false on an error (errno tells which).
bool write_all(int fd, std::string_view data);

enum class ReadOutcome { ok, missing, unreadable };

// Reads a whole file; `missing` only when no such file exists, `unreadable` for every other
// failure (no permission, a folder in its place, a read error).
ReadOutcome read_file(const std::filesystem::path& path, std::string& content);

// Prefix of the temporary files beside the target; a crash can leave one behind.
std::string temporary_prefix(const std::filesystem::path& target);

// Writes `content` to `target` atomically. The new file carries `mode` from its creation. The
// error is the system's description of what failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode);

// Removes temporary files that an interrupted write left beside `target`.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace parloom::core
