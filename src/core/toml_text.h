// Edits of TOML text that belongs to another program (Codex's configuration): the document is
// read with a real parser, and an edit removes whole lines by the positions the parser gives,
// so every other byte of the user's file stays as it was.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace parloom::core {

// Whether `text` is a TOML document; the error is the parser's message with its line and column.
std::expected<void, std::string> check_toml_text(std::string_view text);

// Whether the document holds a value under the keys of `path` (a table, usually); false for a
// text that does not parse.
bool toml_has(std::string_view text, std::span<const std::string_view> path);

enum class TomlCut {
  absent,         // no value under the path: the text is unchanged
  cut,            // its lines are gone
  not_separable,  // it shares a line with other values: the text is unchanged
};

// Cuts the value under `path` out of the document: a table's header line and its lines up to the
// last line of its own keys and values (comments and blank lines after that stay), the same for
// each of its sub-tables wherever they stand, and the lines of values
// given by dotted keys or inline. The cut is checked by parsing the result, which must be the
// document without that value. The error is the parser's message for a text that does not parse;
// the text is then left as it was.
std::expected<TomlCut, std::string> cut_toml_value(std::string& text, std::span<const std::string_view> path);

}  // namespace parloom::core
