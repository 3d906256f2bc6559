// Text helpers for output read from child processes and for texts cut to a length.
// Lengths count Unicode scalar values, never bytes, so a cut never splits a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace parloom::core::utf8 {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD, so that one bad byte
// never costs the rest of a child's answer.
std::string lossy(std::string_view bytes);

bool is_valid(std::string_view bytes);

// Number of scalar values in valid UTF-8.
std::size_t length(std::string_view text);

// The first `count` scalar values of valid UTF-8.
std::string_view cut(std::string_view text, std::size_t count);

// Lower-cases the ASCII letters only; enough for comparing with ASCII words and markers.
std::string ascii_lower(std::string_view text);

// The form in which two names are one name to a case-insensitive disk such as macOS's: full
// Unicode case folding ("Übung" and "übung", "Straße" and "STRASSE") on the canonical
// decomposition, so a precomposed "Ü" and "U" with a combining diaeresis match as well.
// Invalid UTF-8 is read with U+FFFD.
std::string caseless_key(std::string_view text);

// The lines of `bytes`: split at line feeds, a carriage return before one dropped, a last line
// without one counted, the final line feed starting no further line.
std::vector<std::string_view> split_lines(std::string_view bytes);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The text up to the next line feed, which `rest` is then moved past (nothing is left when there
// is none).
std::string_view take_line(std::string_view& rest);

// The value in double quotes as configuration files read them back: a backslash before backslash
// and double quote, and \t, \r, \n for those three controls. With `escape_other_controls` the
// remaining control characters (U+0000 to U+001F, U+007F) are written as \uXXXX.
std::string quoted(std::string_view value, bool escape_other_controls = false);

}  // namespace parloom::core::utf8
