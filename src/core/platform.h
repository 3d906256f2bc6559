// The processor architecture this build was made for, named as the update feed and the
// diagnostics report name it.
#pragma once

#include <string_view>

namespace parloom::core {

#if defined(__aarch64__)
inline constexpr std::string_view arch_name = "aarch64";
#else
inline constexpr std::string_view arch_name = "x86_64";
#endif

}  // namespace parloom::core
