// JSON text in and out at the edges of the program (IPC, child processes, files).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/nesting.h"

namespace parloom::core {

// Compact JSON. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes
// instead of failing, so an answer never breaks on one odd byte from a child's output.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

// How a value shows in a type error, in the words of the usual JSON readers: "null",
// "boolean `true`", "string \"x\"", "integer `5`", "floating point `1.5`", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// Parses JSON text. A lone UTF-16 surrogate escape ("\ud83d" without its partner, as a page
// produces when it cuts a text inside an emoji) reads as U+FFFD instead of failing the whole
// value. Text nested deeper than `max_nesting_depth` fails. The error is the reader's message.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);
// The same, keeping object members in the order of the text.
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_text(std::string_view text);

// The JSON object a file holds; none when the file cannot be read, does not parse or holds
// another kind of value.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path);

}  // namespace parloom::core
