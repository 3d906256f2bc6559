// Marker files that hold one moment as whole seconds since the Unix epoch, in decimal without a
// line feed ("the last run started at …").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parloom::core {

// The current time in whole seconds; 0 when the clock reads before the epoch.
std::int64_t now_epoch_seconds();

// Trimmed text as a signed 64-bit number: an optional "+" or "-", then digits only. Anything
// else, and a number out of range, is none.
std::optional<std::int64_t> parse_epoch_seconds(std::string_view text);

// The marker's moment; none when the file is missing, unreadable or holds no such number. A
// moment whose write failed in this process counts as well (the later of the two).
std::optional<std::int64_t> read_epoch_marker(const std::filesystem::path& path);

// Writes `seconds` to the marker, creating its folder first. A schedule must never take a marker
// it could not write for written: with a full disk or a read-only folder it would run again at
// every check, or never at all. So a moment that cannot be written is kept for the rest of the
// process, which `read_epoch_marker` then sees, and the failure is logged (see
// `marker_write_failed`). The error is the system's description.
std::expected<void, std::string> write_epoch_marker(const std::filesystem::path& path, std::int64_t seconds);
// The same for a schedule that holds to what is on disk: a moment that cannot be written is only
// logged, not kept.
std::expected<void, std::string> write_epoch_marker_file(const std::filesystem::path& path, std::int64_t seconds);

// Logs a failed write of a schedule's marker once: again only after a write of it succeeded
// (`marker_written`). Whether this was the first failure in a row.
bool marker_write_failed(const std::filesystem::path& path, std::string_view error);
void marker_written(const std::filesystem::path& path);

// now - then as a signed difference that cannot overflow: clamped to the 64-bit range.
std::int64_t seconds_since(std::int64_t now, std::int64_t then);

}  // namespace parloom::core
