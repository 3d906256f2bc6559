// Marker files that hold one moment as whole seconds since the Unix epoch, in decimal without a
// line feed ("the last run started at …").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace parloom::core {

// The current time in whole seconds; 0 when the clock reads before the epoch.
std::int64_t now_epoch_seconds();

// Trimmed text as a signed 64-bit number: an optional "+" or "-", then digits only. Anything
// else, and a number out of range, is none.
std::optional<std::int64_t> parse_epoch_seconds(std::string_view text);

// The marker's moment; none when the file is missing, unreadable or holds no such number.
std::optional<std::int64_t> read_epoch_marker(const std::filesystem::path& path);

// Writes `seconds` to the marker, creating its folder first; failures are silent.
void write_epoch_marker(const std::filesystem::path& path, std::int64_t seconds);

// now - then as a signed difference that cannot overflow: clamped to the 64-bit range.
std::int64_t seconds_since(std::int64_t now, std::int64_t then);

}  // namespace parloom::core
