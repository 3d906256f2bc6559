// Numbers read from the text another program prints.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace parloom::core {

// An unsigned decimal number with an optional leading "+" and nothing else.
template <class Number>
std::optional<Number> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  Number value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace parloom::core
