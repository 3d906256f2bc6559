#include "core/file_names.h"

#include <cstddef>
#include <cstdint>

#include "core/utf8.h"

namespace parloom::core {
namespace {

constexpr std::size_t filename_max = 80;

// C0 and C1 control characters other than those that become "-". In valid UTF-8 a C1 control is
// the byte 0xC2 followed by 0x80..0x9F.
bool is_c1_control(std::string_view text, std::size_t i) {
  return static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<std::uint8_t>(text[i + 1]) >= 0x80 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string sanitize_filename(std::string_view label) {
  std::string mapped;
  mapped.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(label[i]);
    if (byte == '/' || byte == ':' || byte == 0) {
      mapped += '-';
    } else if (byte < 0x20 || byte == 0x7F) {
      mapped += ' ';
    } else if (is_c1_control(label, i)) {
      mapped += ' ';
      ++i;
    } else {
      mapped += label[i];
    }
  }
  const std::string_view cut = utf8::cut(utf8::trim(mapped), filename_max);
  std::string name(utf8::trim(cut));
  return name.empty() ? std::string("Bericht") : name;
}

}  // namespace parloom::core
