/*
 * Turns JSON values into compact text and parses text back, and each parse goes through one scan
 * before the library sees the input. That scan tracks strings and bracket depth, refuses text that
 * is nested too deep, and builds a rewritten copy only when an unpaired surrogate escape turns up.
 * Parsing then reads the copy or the untouched original, and library exceptions become error
 * strings. Reading an object from a file builds on the same path but reduces every failure to an
 * empty result.
 */
#include "core/json_text.h"

#include <optional>

#include "core/files.h"

namespace parloom::core {
namespace {

// Reads exactly four hex digits starting at `at`, in either case; none when the text ends early or
// another character appears. "00e9" gives 0xE9.
std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool is_high(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// What the reader is given: the text with unpaired surrogate escapes inside strings rewritten to
// \ufffd, everything else byte for byte (none when the text has no such escape, the common case).
// A value nested deeper than `max_nesting_depth` is refused before it is read.
std::expected<std::optional<std::string>, std::string> prepared_for_reading(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  std::size_t depth = 0;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      // Brackets count only outside strings, so "[[[" as a string value adds no depth.
      in_string = c == '"';
      if (c == '[' || c == '{') {
        // Depth 256 still passes; the 257th open bracket is refused.
        if (++depth > max_nesting_depth) return std::unexpected(nested_too_deep_text());
      } else if ((c == ']' || c == '}') && depth > 0) {
        // The `depth > 0` test keeps a stray closing bracket from wrapping the unsigned counter;
        // the parser reports the mismatch.
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // skip the escaped character, which may be a quote or a backslash
      continue;
    }
    const auto unit = hex4(text, i + 2);
    if (!unit) continue;  // malformed: the reader reports it
    std::size_t length = 6;
    bool lone = false;
    if (is_high(*unit)) {
      const bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
                          hex4(text, i + 8) && is_low(*hex4(text, i + 8));
      if (paired) {
        length = 12;
      } else {
        lone = true;
      }
    } else if (is_low(*unit)) {
      lone = true;
    }
    if (lone) {
      if (!out) out.emplace();
      // Copies the stretch since the last replacement, then moves `copied` past the six characters
      // of the lone escape.
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    // One less than the length, because the loop's own increment adds the last step.
    i += length - 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string to_json_text(const nlohmann::json& value) {
  // An indent of -1 keeps everything on one line, and `false` leaves non-ASCII characters as UTF-8
  // instead of escaping them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string describe_json_value(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + to_json_text(value);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + to_json_text(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + to_json_text(value) + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

template <class Json>
std::expected<Json, std::string> parse_repaired(std::string_view text) {
  const auto repaired = prepared_for_reading(text);
  if (!repaired) return std::unexpected(repaired.error());
  // The view borrows from `repaired` or from the caller's text, so `repaired` must stay alive
  // until parsing ends.
  const std::string_view input = *repaired ? std::string_view(**repaired) : text;
  try {
    return Json::parse(input);
  } catch (const typename Json::exception& e) {
    // Besides syntax errors the reader refuses numbers too large for a double ("1e999").
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  return parse_repaired<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_text(std::string_view text) {
  return parse_repaired<nlohmann::ordered_json>(text);
}

std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path) {
  std::string content;
  if (read_file(path, content) != ReadOutcome::ok) return std::nullopt;
  auto parsed = parse_json_text(content);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace parloom::core
