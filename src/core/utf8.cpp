/*
 * Checks, repairs and reshapes UTF-8 text. Repair, validation and trimming walk the bytes through
 * one strict decoder, while counting and cutting only look for bytes that start a character and so
 * rely on valid input. Line splitting repeats the single-line step until nothing is left.
 * Functions that return views copy nothing, so the caller's bytes must outlive the result.
 */
#include "core/utf8.h"

#include <array>
#include <cstdint>
#include <optional>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace parloom::core::utf8 {
namespace {

// One decoded character and the number of bytes it took, which is how far a caller moves on.
struct Decoded {
  char32_t scalar;
  std::size_t size;
};

// Decodes one well-formed sequence at the start of `s`, or nothing when the bytes there are not
// one (overlong forms, surrogates and values above U+10FFFF count as malformed).
std::optional<Decoded> decode_one(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the callers' loops see to that.
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the length, its low bits the start of the value. For C3 9C the
  // value starts at 3, and the loop makes it (3 << 6) | 0x1C = 0xDC, "Ü".
  if ((lead & 0xE0) == 0xC0) {
    size = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (s.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  // `minimum` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
  // reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, size};
}

// Length of the maximal prefix of an incomplete or invalid sequence that a decoder replaces with a
// single U+FFFD (the "substitution of maximal subparts" practice), at least one byte.
std::size_t invalid_prefix(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s[0]);
  std::size_t expected = 0;
  // Bounds for the second byte only. Four lead bytes narrow them to shut out overlong forms,
  // surrogates and values above U+10FFFF; later bytes take the full continuation range.
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // E2 82 41 gives 2, so "A" survives behind one U+FFFD. ED A0 80 gives 1, as A0 is above 9F, and
  // each of its three bytes is replaced separately.
  std::size_t taken = 1;
  while (taken < expected && taken < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[taken]);
    const std::uint8_t lo = taken == 1 ? low : 0x80;
    const std::uint8_t hi = taken == 1 ? high : 0xBF;
    if (b < lo || b > hi) break;
    ++taken;
  }
  return taken;
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> spaces = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t s : spaces) {
    if (s == c) return true;
  }
  return false;
}

// Start of the last scalar value of valid UTF-8 `s`.
std::size_t last_start(std::string_view s) {
  // Wraps around on empty text, so trim calls this only while something is left.
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::string_view rest = bytes.substr(i);
    if (auto d = decode_one(rest)) {
      out.append(rest.substr(0, d->size));
      i += d->size;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by at least one byte, so the loop ends on any input.
      i += invalid_prefix(rest);
    }
  }
  return out;
}

bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto d = decode_one(bytes.substr(i));
    if (!d) return false;
    i += d->size;
  }
  return true;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view cut(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<std::uint8_t>(text[i]) & 0xC0) != 0x80) {
      // Tested before counting, so the cut falls where the next character starts. For "Übung" and
      // 1 that is byte 2, after both bytes of "Ü"; a count of 0 gives empty text.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string caseless_key(std::string_view text) {
  // Unicode's canonical caseless match: folding can leave marks out of canonical order or
  // characters that decompose, so the folded text is decomposed once more.
  icu::UnicodeString name = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Shared by the steps below: after a failure the remaining decomposition is skipped, but folding
  // still happens.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) name = decomposition->normalize(name, status);
  name.foldCase(U_FOLD_CASE_DEFAULT);
  if (U_SUCCESS(status)) name = decomposition->normalize(name, status);
  std::string key;
  name.toUTF8String(key);
  return key;
}

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    // Shortens `bytes` each time, which ends the loop. "a\r\n\nb" gives "a", an empty line and
    // "b".
    std::string_view line = take_line(bytes);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    // A malformed sequence counts as text here and stops the trimming, as it does at the other
    // end.
    auto d = decode_one(text);
    if (!d || !is_white_space(d->scalar)) break;
    text.remove_prefix(d->size);
  }
  while (!text.empty()) {
    const std::size_t start = last_start(text);
    auto d = decode_one(text.substr(start));
    if (!d || !is_white_space(d->scalar)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  // Without a line feed `end` is npos, which substr takes as everything up to the end. A carriage
  // return stays in the line.
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::string quoted(std::string_view value, bool escape_other_controls) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then
        // pass the test for controls.
        const auto byte = static_cast<unsigned char>(c);
        if (escape_other_controls && (byte < 0x20 || byte == 0x7f)) {
          static constexpr char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
      }
    }
  }
  return out + "\"";
}

}  // namespace parloom::core::utf8
