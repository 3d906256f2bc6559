// Dates as the system's date program gives them, so that every schedule and statistic counts days
// the way the user's machine does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parloom::core {

// Runs "/bin/date" with these arguments (BSD syntax, e.g. "-v-7d" "+%F"): its trimmed output, or
// nothing when it cannot be started, fails or runs out of time.
std::optional<std::string> date_field_with(const std::vector<std::string>& arguments);
// date_field_with("+" + format).
std::optional<std::string> date_field(std::string_view format);

}  // namespace parloom::core
