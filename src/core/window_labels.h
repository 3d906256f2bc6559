// The labels of Parloom's windows: how commands, events and the shell name one window.
#pragma once

#include <string_view>

namespace parloom::core::label {

inline constexpr std::string_view main = "main";
inline constexpr std::string_view quicknote = "quicknote";
inline constexpr std::string_view meeting = "meeting";
inline constexpr std::string_view overlay = "overlay";
inline constexpr std::string_view context = "context";

}  // namespace parloom::core::label
