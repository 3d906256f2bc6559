// Property lists of arrays nested `levels` deep, in both of libplist's forms, written by hand:
// the writers at hand go down a value recursively and would not get that far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace parloom::testing {

inline std::string nested_xml_plist(std::size_t levels) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) text += "<array>";
  for (std::size_t i = 0; i < levels; ++i) text += "</array>";
  return text + "</plist>\n";
}

inline void append_big_endian(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Object i is an array that holds object i + 1 `times` times (0 times: a value that holds
// itself); the last one is empty.
inline std::string nested_binary_plist(std::size_t levels, std::size_t times = 1) {
  std::string out = "bplist00";
  std::string offsets;
  for (std::size_t i = 0; i < levels; ++i) {
    append_big_endian(offsets, out.size(), 4);
    const bool last = i + 1 == levels && times != 0;
    const std::size_t held = last ? 0 : (times == 0 ? 1 : times);
    out += static_cast<char>(0xA0 | held);
    for (std::size_t t = 0; t < held; ++t) append_big_endian(out, times == 0 ? i : i + 1, 4);
  }
  const std::size_t table = out.size();
  out += offsets;
  out += std::string(6, '\0');
  out += static_cast<char>(4);  // offset size
  out += static_cast<char>(4);  // reference size
  append_big_endian(out, levels, 8);
  append_big_endian(out, 0, 8);  // the root
  append_big_endian(out, table, 8);
  return out;
}

}  // namespace parloom::testing
