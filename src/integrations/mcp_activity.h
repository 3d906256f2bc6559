// The engine's MCP access log, DATA/mcp_activity.jsonl, read for the settings page: newest first,
// each entry with the index of its line in the file as "id".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/ipc.h"

namespace parloom::mcp_activity {

inline constexpr std::size_t max_entries = 500;

std::filesystem::path activity_path();

// The JSON objects among the lines of `text` (split at "\n", a "\r" before it dropped), newest
// first, at most `limit` of them. "id" is the line's index counted over all lines, also those
// skipped. Only the lines it returns are parsed, from the end of the text.
std::vector<core::ipc::Value> parse_activity_lines(std::string_view text,
                                                   std::size_t limit = max_entries);

// The log's newest entries; a missing or unreadable file gives none.
std::vector<core::ipc::Value> get_mcp_activity();

// get_mcp_activity.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::mcp_activity
