// Small routines shared by the scheduled reports and several other features: the local date as
// the system's `date` prints it, one question to a knowledge base, the answer inside the
// engine's output, and a label made safe for a file name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"

namespace parloom::reports {

// Runs "/bin/date" with these arguments (BSD syntax, e.g. "-v-7d" "+%F"): its trimmed output, or
// nothing when it cannot be started, fails or runs out of time.
std::optional<std::string> date_field_with(const std::vector<std::string>& arguments);
// date_field_with("+" + format).
std::optional<std::string> date_field(std::string_view format);

// Asks the knowledge base `profile` one question ("--think"): the engine's stdout as it came on
// success; otherwise its trimmed stderr, or "think fehlgeschlagen" when that is empty.
std::expected<std::string, std::string> run_think(const core::AppHandle& app, std::string_view profile,
                                                  std::string_view question);

// The "answer" text of an engine answer given as a JSON object, else the trimmed output.
std::string extract_answer(std::string_view raw);

// A label as the name part of a file: "/", ":" and NUL become "-", other control characters a
// blank; trimmed, at most 80 characters, "Bericht" when nothing is left.
std::string sanitize_filename(std::string_view label);

}  // namespace parloom::reports
