// Property lists of arrays nested `levels` deep, in both of libplist's forms and in forms that
// hide their depth from a reader that does not read them as libplist does, written by hand: the
// writers at hand go down a value recursively and would not get that far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace parloom::testing {

inline std::string nested_xml_plist(std::size_t levels) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) text += "<array>";
  for (std::size_t i = 0; i < levels; ++i) text += "</array>";
  return text + "</plist>\n";
}

// The same, behind an attribute whose quoted value reads as the start of a comment to whatever
// does not know quotes: that comment would end only at the real one after the arrays.
inline std::string nested_xml_plist_behind_an_attribute(std::size_t levels) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array x=\"><!--\">";
  for (std::size_t i = 0; i < levels; ++i) text += "<array>";
  for (std::size_t i = 0; i < levels; ++i) text += "</array>";
  return text + "</array><!-- --></plist>\n";
}

inline void append_big_endian(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0);
}

// One object of a binary list: its bytes, without the references it holds.
struct BinaryObject {
  std::string head;
  std::vector<std::uint64_t> references;
};

// A binary list of `objects`, the first one its root, with references of `reference_size` bytes.
inline std::string binary_plist(const std::vector<BinaryObject>& objects, std::size_t reference_size = 4) {
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    append_big_endian(offsets, out.size(), 4);
    out += object.head;
    for (const auto reference : object.references) append_big_endian(out, reference, reference_size);
  }
  const std::size_t table = out.size();
  out += offsets;
  out += std::string(6, '\0');
  out += static_cast<char>(4);  // offset size
  out += static_cast<char>(reference_size);
  append_big_endian(out, objects.size(), 8);
  append_big_endian(out, 0, 8);  // the root
  append_big_endian(out, table, 8);
  return out;
}

// The marker of an array (or, with `kind` 0xD, a dictionary) of `count` references: the count in
// the marker's low half, or after it as an integer object of `count_bytes` bytes (1, 2, 4, 8 or 16).
inline std::string container_head(std::size_t count, std::size_t count_bytes = 0, unsigned kind = 0xA) {
  std::string head;
  if (count_bytes == 0 && count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
  head += static_cast<char>(kind << 4 | 0xF);
  unsigned power = 0;
  while ((std::size_t{1} << power) < count_bytes) ++power;
  head += static_cast<char>(0x10 | power);
  append_big_endian(head, count, std::size_t{1} << power);
  return head;
}

// Object i is an array that holds object i + 1 `times` times (0 times: a value that holds
// itself); the last one is empty. `count_bytes` writes each count as an integer of its own.
inline std::string nested_binary_plist(std::size_t levels, std::size_t times = 1, std::size_t count_bytes = 0) {
  std::vector<BinaryObject> objects;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool last = i + 1 == levels && times != 0;
    const std::size_t held = last ? 0 : (times == 0 ? 1 : times);
    objects.push_back({container_head(held, count_bytes), std::vector<std::uint64_t>(held, times == 0 ? i : i + 1)});
  }
  return binary_plist(objects);
}

// The two forms whose depth a reader of its own would miss: the count of each array written as a
// 16-byte integer, and the XML attribute above.
inline std::string nested_binary_plist_with_wide_counts(std::size_t levels) {
  return nested_binary_plist(levels, 1, 16);
}

}  // namespace parloom::testing
