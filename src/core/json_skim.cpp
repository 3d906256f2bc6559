#include "core/json_skim.h"

#include <cstddef>

#include "core/utf8.h"

namespace parloom::core::json_skim {
namespace {

constexpr int max_depth = 64;
constexpr std::size_t max_number_length = 300;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : t_(text) {}

  bool members(const std::function<void(std::string_view, std::string_view)>& member) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return only_space_left();
    while (true) {
      space();
      std::string_view key;
      if (!plain_key(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      const std::size_t start = i_;
      if (!value(0)) return false;
      member(key, t_.substr(start, i_ - start));
      space();
      if (take(',')) continue;
      return take('}') && only_space_left();
    }
  }

 private:
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= t_.size()) return false;
    ++i_;
    return true;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool only_space_left() {
    space();
    return i_ == t_.size();
  }

  bool value(int depth) {
    switch (peek()) {
      case '"':
        return string();
      case '{':
        return depth < max_depth && object(depth + 1);
      case '[':
        return depth < max_depth && array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++i_;
    space();
    if (take('}')) return true;
    while (true) {
      space();
      if (peek() != '"' || !string()) return false;
      space();
      if (!take(':')) return false;
      space();
      if (!value(depth)) return false;
      space();
      if (take(',')) continue;
      return take('}');
    }
  }

  bool array(int depth) {
    ++i_;
    space();
    if (take(']')) return true;
    while (true) {
      space();
      if (!value(depth)) return false;
      space();
      if (take(',')) continue;
      return take(']');
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (is_digit(peek())) ++i_;
    return i_ > start;
  }

  // Numbers with an exponent or of more digits than a double can overflow at are left to the
  // full parser, which refuses what does not fit.
  bool number() {
    const std::size_t start = i_;
    take('-');
    if (!take('0')) {
      if (peek() < '1' || peek() > '9') return false;
      digits();
    }
    if (take('.') && !digits()) return false;
    return peek() != 'e' && peek() != 'E' && i_ - start <= max_number_length;
  }

  // At the opening quote; leaves `i_` after the closing one.
  bool string() {
    const std::size_t start = ++i_;
    bool ascii = true;
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        if (!ascii && !utf8::is_valid(t_.substr(start, i_ - start))) return false;
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      ascii = ascii && c < 0x80;
      ++i_;
    }
    return false;
  }

  bool escape() {
    const char kind = i_ + 1 < t_.size() ? t_[i_ + 1] : '\0';
    if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos && kind != '\0') {
      i_ += 2;
      return true;
    }
    if (kind != 'u' || i_ + 6 > t_.size()) return false;
    for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
      if (!is_hex(t_[k])) return false;
    }
    i_ += 6;
    return true;
  }

  bool plain_key(std::string_view& key) {
    if (!take('"')) return false;
    const std::size_t start = i_;
    bool ascii = true;
    while (i_ < t_.size() && t_[i_] != '"') {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20 || c == '\\') return false;
      ascii = ascii && c < 0x80;
      ++i_;
    }
    if (i_ >= t_.size()) return false;
    key = t_.substr(start, i_ - start);
    ++i_;
    return ascii || utf8::is_valid(key);
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

bool for_each_member(std::string_view text,
                     const std::function<void(std::string_view key, std::string_view value)>& member) {
  return Skimmer(text).members(member);
}

}  // namespace parloom::core::json_skim
