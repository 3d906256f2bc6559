/*
 * Checks how a label becomes a file name: separators and control characters are replaced, outer
 * blanks trimmed, long labels cut, and a label with nothing left gets a fallback name.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/file_names.h"

namespace parloom::core {
namespace {

TEST(SanitizeFilename, MapsTrimsAndCuts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "-"},
      {"Bericht: Q3/2026", "Bericht- Q3-2026"},
      {std::string("a\0b", 3), "a-b"},
      {"\tWoche\x01" "1\x7f", "Woche 1"},
      {"x\xC2\x85y\xC2\x9Fz", "x y z"},  // C1 controls, two bytes each
      {"   ", "Bericht"},
      {"", "Bericht"},
      {"\x01\x02", "Bericht"},
      {std::string(100, 'L'), std::string(80, 'L')},
      {"  " + std::string(79, 'a') + " b", std::string(79, 'a')},  // cut, then trimmed again
  };
  for (const auto& [label, expected] : cases) {
    EXPECT_EQ(sanitize_filename(label), expected) << label;
  }
  // Each ä takes two bytes in UTF-8, so 80 kept characters make 160 bytes.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ä";
  EXPECT_EQ(sanitize_filename(umlauts).size(), 160u) << "80 characters, not bytes";
}

}  // namespace
}  // namespace parloom::core
