// Labels made fit to be part of a file's name.
#pragma once

#include <string>
#include <string_view>

namespace parloom::core {

// A label as the name part of a file: "/", ":" and NUL become "-", other control characters a
// blank; trimmed, at most 80 characters, "Bericht" when nothing is left.
std::string sanitize_filename(std::string_view label);

}  // namespace parloom::core
