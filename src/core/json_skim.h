// A quick look at the members of a JSON object without building their values, for reading long
// files of records in which large members are not needed (a history list drops every note text).
#pragma once

#include <functional>
#include <string_view>

namespace parloom::core::json_skim {

// Calls `member(key, value_text)` for each member of the JSON object in `text`, in order; the value
// comes as its raw text. Answers false when it cannot vouch for the text: malformed, a key written
// with escapes, a leading byte-order mark, nesting deeper than it follows. What it accepts the full
// parser accepts too (strings are checked as UTF-8 without raw control characters and with valid
// escapes, numbers by the JSON grammar), so a caller parses in full only what it declined.
bool for_each_member(std::string_view text,
                     const std::function<void(std::string_view key, std::string_view value)>& member);

}  // namespace parloom::core::json_skim
