// How deep the structured texts that Parloom reads from outside (JSON, TOML, property lists) may
// nest. Their readers, and whatever copies, compares or writes a value, go down it recursively:
// some 100,000 levels would end the program, so a deeper text is refused before anything of
// Parloom's goes down it: before JSON and TOML are parsed, by bounds that count at least as deep
// as their parsers go, and after a property list was read in a process of its own (plist_read).
#pragma once

#include <cstddef>
#include <string>

namespace parloom::core {

inline constexpr std::size_t max_nesting_depth = 256;

// The readers' message for a text nested deeper than `max_nesting_depth`.
inline std::string nested_too_deep_text() {
  return "nested deeper than " + std::to_string(max_nesting_depth) + " levels";
}

}  // namespace parloom::core
