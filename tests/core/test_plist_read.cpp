#include <gtest/gtest.h>

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/nesting.h"
#include "core/plist_read.h"
#include "support/nested_plists.h"

namespace parloom::core::plist_read {
namespace {

using namespace parloom::testing;

const auto measuring_program_known = [] {
  use_program(PARLOOM_PLIST_PROGRAM);
  return true;
}();

const std::string too_deep = "nested deeper than 256 levels";
const std::string unreadable = "unreadable: its reading ended without an answer";

// What libplist itself makes of a document, read here: how deep its containers nest and how many
// values it holds (keys counted), walked without recursion. Only for documents shallow enough
// that libplist's own recursion is no danger.
struct Extent {
  bool parsed = false;
  std::size_t depth = 0;
  std::uint64_t values = 0;
  std::string xml;  // the values as libplist writes them
};

Extent extent_by_libplist(const std::string& document) {
  Extent extent;
  plist_t root = nullptr;
  plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &root);
  if (root == nullptr) return extent;
  extent.parsed = true;
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    ++extent.values;
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      extent.depth = std::max(extent.depth, depth);
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) pending.emplace_back(plist_array_get_item(node, i), depth + 1);
    } else if (type == PLIST_DICT) {
      extent.depth = std::max(extent.depth, depth);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (plist_t value = nullptr;;) {
        plist_dict_next_item(node, it, nullptr, &value);
        if (value == nullptr) break;
        ++extent.values;
        pending.emplace_back(value, depth + 1);
      }
      std::free(it);
    }
  }
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  extent.xml.assign(xml, length);
  plist_to_xml_free(xml);
  plist_free(root);
  return extent;
}

std::string xml_of(plist_t root) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

// ---- generated documents: every way the two forms can open a level, and what may stand around it

// An XML list `levels` deep: each level an array or a dictionary, opened in one of the ways the
// format allows, with comments, CDATA, entities, empty containers, instructions and attributes
// whose quoted values read as markup between and inside the levels.
std::string generated_xml(std::size_t levels, std::mt19937& random) {
  const std::vector<std::string> openings = {
      "<array>", "<array >", "<array\n>", "<array x=\"><!--\">", "<array y=\"<dict>\">", "<array z=\"-->\">",
  };
  const std::vector<std::string> around = {
      "",
      "<!-- <array><dict> -->",
      "<!-- </array></dict> -->",
      "<string><![CDATA[<array><!--]]></string>",
      "<string>&lt;array&gt;&lt;!--</string>",
      "<array/>",
      "<dict/>",
      "<?parloom <array> ?>",
      "<integer>5</integer>",
  };
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  std::string open;
  std::vector<std::string> closes;
  for (std::size_t i = 0; i < levels; ++i) {
    const bool dictionary = random() % 3 == 0;
    if (dictionary) {
      open += "<dict><key>k</key>";
      closes.push_back("</dict>");
    } else {
      open += pick(openings) + pick(around);
      closes.push_back(pick(around) + "</array>");
    }
  }
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
                     open + "<true/>";
  for (std::size_t i = levels; i-- > 0;) text += closes[i];
  return text + "</plist>\n";
}

// A binary list `levels` deep: each level an array, a set or a dictionary whose count is in its
// marker or an integer of 1 to 16 bytes, each holding the next level beside a value that every
// level shares.
std::string generated_binary(std::size_t levels, std::mt19937& random) {
  const std::vector<std::size_t> count_sizes = {0, 1, 2, 4, 8, 16};
  const std::uint64_t key = levels;
  const std::uint64_t shared = levels + 1;
  std::vector<BinaryObject> objects;
  for (std::size_t i = 0; i < levels; ++i) {
    const std::size_t count_bytes = count_sizes[random() % count_sizes.size()];
    const bool last = i + 1 == levels;
    std::vector<std::uint64_t> held{shared};
    if (!last) held.push_back(i + 1);
    switch (random() % 3) {
      case 0:
        objects.push_back({container_head(held.size(), count_bytes, 0xA), held});
        break;
      case 1:
        objects.push_back({container_head(held.size(), count_bytes, 0xC), held});
        break;
      default: {
        std::vector<std::uint64_t> keys_then_values(held.size(), key);
        keys_then_values.insert(keys_then_values.end(), held.begin(), held.end());
        if (held.size() == 2) keys_then_values[1] = shared + 1;
        objects.push_back({container_head(held.size(), count_bytes, 0xD), keys_then_values});
      }
    }
  }
  objects.push_back({"\x51k", {}});
  objects.push_back({std::string("\x10\x2a", 2), {}});
  objects.push_back({"\x51j", {}});
  return binary_plist(objects, 2);
}

// The reader's answer is libplist's own reading, measured: within the bounds the same values,
// deeper the refusal, and what libplist cannot read at all no values.
TEST(PlistRead, EachGeneratedDocumentIsReadAsLibplistReadsIt) {
  std::mt19937 random(20261218);
  int parsed = 0;
  for (const std::size_t levels : {1u, 2u, 40u, 255u, 256u, 257u, 300u}) {
    for (int round = 0; round < 6; ++round) {
      for (const auto& document : {generated_xml(levels, random), generated_binary(levels, random)}) {
        SCOPED_TRACE(document.substr(0, 300));
        const Extent expected = extent_by_libplist(document);
        const auto read = plist_read::read(document);
        if (!expected.parsed) {
          ASSERT_TRUE(read);
          EXPECT_EQ(read->get(), nullptr);
          continue;
        }
        ++parsed;
        if (expected.depth > max_nesting_depth) {
          EXPECT_EQ(read ? "" : read.error(), too_deep);
          continue;
        }
        ASSERT_TRUE(read) << read.error();
        ASSERT_NE(read->get(), nullptr);
        EXPECT_EQ(xml_of(read->get()), expected.xml);
      }
    }
  }
  EXPECT_GT(parsed, 70) << "most generated documents are lists libplist reads";
}

TEST(PlistRead, TheBoundsAreTheNestingAndTheNumberOfValues) {
  const std::string too_many = "holds more than 1000000 values";
  // An array that holds one value `times` times: libplist makes that many copies.
  const auto one_value_held = [](std::uint64_t times) {
    return binary_plist({{container_head(times, 4), std::vector<std::uint64_t>(times, 1)}, {"\x09", {}}});
  };
  const struct {
    const char* what;
    std::string document;
    std::string refusal;  // empty: read
  } cases[] = {
      {"XML at the bound", nested_xml_plist(256), ""},
      {"XML one deeper", nested_xml_plist(257), too_deep},
      {"binary at the bound", nested_binary_plist(256), ""},
      {"binary one deeper", nested_binary_plist(257), too_deep},
      {"counts as 16-byte integers at the bound", nested_binary_plist_with_wide_counts(256), ""},
      {"counts as 16-byte integers one deeper", nested_binary_plist_with_wide_counts(257), too_deep},
      {"behind an attribute at the bound", nested_xml_plist_behind_an_attribute(255), ""},
      {"behind an attribute one deeper", nested_xml_plist_behind_an_attribute(256), too_deep},
      {"a value held as often as the bound allows", one_value_held(max_values - 1), ""},
      {"a value held once more", one_value_held(max_values), too_many},
      {"each value held twice, as many copies as libplist makes", nested_binary_plist(12, 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = plist_read::read(c.document);
    EXPECT_EQ(read ? "" : read.error(), c.refusal);
    if (read) {
      EXPECT_NE(read->get(), nullptr);
    }
  }
}

// However a list hides its depth or its size, its reading may end, never Parloom.
TEST(PlistRead, ListsThatWouldEndTheirReaderAreRefused) {
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"XML 200,000 deep", nested_xml_plist(200'000)},
      {"XML 200,000 deep behind an attribute", nested_xml_plist_behind_an_attribute(200'000)},
      {"binary 200,000 deep", nested_binary_plist(200'000)},
      {"binary 200,000 deep, counts as 16-byte integers", nested_binary_plist_with_wide_counts(200'000)},
      {"binary, each value held twice, more copies than memory holds", nested_binary_plist(200, 2)},
  };
  for (const auto& c : cases) {
    const auto read = plist_read::read(c.document);
    EXPECT_FALSE(read) << c.what;
    if (!read) {
      EXPECT_TRUE(read.error() == too_deep || read.error() == unreadable) << c.what << ": " << read.error();
    }
  }
}

TEST(PlistRead, WhatIsNoPropertyListHasNoValues) {
  for (const std::string text : {"", "garbage", "bplist00 short", "<plist><array>"}) {
    const auto read = plist_read::read(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->get(), nullptr) << text;
  }
  const auto holds_itself = plist_read::read(nested_binary_plist(1, 0));
  EXPECT_TRUE(!holds_itself || holds_itself->get() == nullptr);
}

TEST(PlistRead, WithoutItsMeasuringProgramNothingIsRead) {
  use_program("/nonexistent/parloom-plist");
  const auto read = plist_read::read(nested_xml_plist(1));
  use_program(PARLOOM_PLIST_PROGRAM);
  EXPECT_EQ(read ? "" : read.error(), unreadable);
}

}  // namespace
}  // namespace parloom::core::plist_read
