/*
 * Runs documents through the bounds check and hands each one that passes to libplist, which must
 * then be able to read it. The cases pair a document at the limit with one just past it, in both
 * the XML and the binary form. Text that is neither form must pass the check.
 */
#include <gtest/gtest.h>

#include <plist/plist.h>

#include <string>
#include <vector>

#include "core/plist_bounds.h"
#include "support/nested_plists.h"

namespace parloom::core {
namespace {

using parloom::testing::nested_binary_plist;
using parloom::testing::nested_xml_plist;

struct BoundsCase {
  const char* what;
  std::string document;
  std::string refusal;  // empty: within the bounds
};

// A list that passes is one libplist reads; one beyond the bounds is refused before it gets there.
TEST(PlistBounds, NestingDeeperOrValuesBeyondTheBoundsAreRefused) {
  // Really two levels deep, a dictionary holding an empty array; the opening tags in the comment
  // and the CDATA are never closed because they are only text.
  const std::string xml_with_extras =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><dict><key>a</key><array/>"
      "<!-- <array><array> --><key>b</key><string><![CDATA[<dict><dict>]]></string></dict></plist>";
  const std::string too_deep = "nested deeper than 256 levels";
  const std::string too_many = "holds more than 1000000 values";
  // Holding each value twice doubles the copies per level: 12 levels end in about 4,096, while 20
  // already exceed 1,000,000. The 5,000-level document breaks both bounds and must be reported as
  // too deep, as must the one that holds itself.
  const std::vector<BoundsCase> cases = {
      {"XML at the bound", nested_xml_plist(256), ""},
      {"XML one deeper", nested_xml_plist(257), too_deep},
      {"XML 100,000 deep", nested_xml_plist(100'000), too_deep},
      {"XML empty elements, comments and CDATA count nothing", xml_with_extras, ""},
      {"binary at the bound", nested_binary_plist(256), ""},
      {"binary one deeper", nested_binary_plist(257), too_deep},
      {"binary 100,000 deep", nested_binary_plist(100'000), too_deep},
      {"binary, each value held twice, as many copies as libplist makes", nested_binary_plist(12, 2), ""},
      {"binary, each value held twice, more copies than the bound", nested_binary_plist(200, 2), too_many},
      {"binary, each value held twice, too deep", nested_binary_plist(5'000, 2), too_deep},
      {"binary that holds itself", nested_binary_plist(1, 0), too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_plist_bounds(c.document);
    EXPECT_EQ(checked ? "" : checked.error(), c.refusal);
    // A refused document must not reach libplist, whose recursion the deep ones could exhaust.
    if (!checked) continue;
    plist_t parsed = nullptr;
    plist_from_memory(c.document.data(), static_cast<std::uint32_t>(c.document.size()), &parsed);
    EXPECT_NE(parsed, nullptr);
    if (parsed != nullptr) plist_free(parsed);
  }
}

// What is neither form is left to the parser to refuse.
TEST(PlistBounds, TextThatIsNoPropertyListPasses) {
  // The last text has the binary form's magic but is shorter than its 32-byte trailer.
  for (const std::string_view text : {"", "garbage", "bplist00 short"}) {
    EXPECT_TRUE(check_plist_bounds(text)) << text;
  }
}

}  // namespace
}  // namespace parloom::core
