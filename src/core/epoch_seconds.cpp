#include "core/epoch_seconds.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>

#include "core/files.h"
#include "core/utf8.h"

namespace parloom::core {

std::int64_t now_epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::optional<std::int64_t> parse_epoch_seconds(std::string_view text) {
  std::string_view number = utf8::trim(text);
  const bool negative = number.starts_with('-');
  if (negative || number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read with its sign, so the most negative value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(number);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  const auto [at, error] = std::from_chars(signed_text.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<std::int64_t> read_epoch_marker(const std::filesystem::path& path) {
  std::string content;
  if (read_file(path, content) != ReadOutcome::ok) return std::nullopt;
  return parse_epoch_seconds(content);
}

void write_epoch_marker(const std::filesystem::path& path, std::int64_t seconds) {
  static_cast<void>(write_data_file(path, std::to_string(seconds)));
}

std::int64_t seconds_since(std::int64_t now, std::int64_t then) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(now, then, &difference)) return difference;
  // Only a far past or a far future overflows; the sign of `then` tells which.
  return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace parloom::core
