// How deep and how big a property list from outside is, told before libplist reads it: its
// reader of the binary form, and whatever goes down the values it gives, work recursively, and a
// binary list that holds one value in many places is read as that many copies.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace parloom::core {

// How many values a binary property list may come to once every value it holds in several
// places is counted in each of them.
inline constexpr std::uint64_t max_plist_values = 1'000'000;

// Whether the arrays, dictionaries and sets of the property list `document` (XML or binary) nest
// no deeper than `max_nesting_depth` and, for the binary form, come to no more than
// `max_plist_values` values; the readers' message when they do not, or when a binary list's
// value holds itself. A document that is neither form passes: the parser refuses it.
std::expected<void, std::string> check_plist_bounds(std::string_view document);

}  // namespace parloom::core
