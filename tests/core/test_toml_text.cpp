#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/toml_text.h"

namespace parloom::core {
namespace {

// `parts` keys "k" joined by dots.
std::string dotted(std::size_t parts) {
  std::string key = "k";
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Each part of a header, each dot of a key and each array or inline table a value opens is a
// level; a document deeper than the bound is refused with where it goes too deep, before the
// parser sees it. What only looks like a level in a string, a comment or a number counts nothing.
TEST(TomlText, NestingDeeperThanTheBoundIsRefusedBeforeItIsParsed) {
  struct Case {
    const char* what;
    std::string text;
    std::string refusal;  // empty: the document parses
  };
  const std::string too_deep = "nested deeper than 256 levels";
  std::string floats = "x = [";
  for (int i = 0; i < 1000; ++i) floats += "1.5, ";
  floats += "2.5]\n";
  const std::vector<Case> cases = {
      {"a dotted key of 100,000 parts", dotted(100'000) + " = 1\n", too_deep + " (line 1, column 514)"},
      {"a table header of 100,000 parts", "a = 1\n[" + dotted(100'000) + "]\n", too_deep + " (line 2, column 513)"},
      {"an array of tables of 100,000 parts", "[[" + dotted(100'000) + "]]\n", too_deep + " (line 1, column 514)"},
      {"a header at the bound", "[" + dotted(256) + "]\n", ""},
      {"a header one part deeper", "[" + dotted(257) + "]\n", too_deep + " (line 1, column 513)"},
      {"a dotted key at the bound", dotted(257) + " = 1\n", ""},
      {"a dotted key one part deeper", dotted(258) + " = 1\n", too_deep + " (line 1, column 514)"},
      {"a header and a dotted key below it", "[" + dotted(200) + "]\n" + dotted(100) + " = 1\n",
       too_deep + " (line 2, column 114)"},
      {"arrays in arrays", "a = " + repeated("[", 100'000) + repeated("]", 100'000) + "\n", too_deep + " (line 1, column 261)"},
      {"inline tables in inline tables", "a = " + repeated("{b = ", 300) + "1" + repeated("}", 300) + "\n",
       too_deep + " (line 1, column 1285)"},
      {"inline tables side by side", "a = [" + repeated("{b.c = 1}, ", 1000) + "{}]\n", ""},
      {"dots in quoted keys, strings, comments and numbers",
       "\"" + repeated(".", 1000) + "\" = '" + repeated(".", 1000) + "' # " + repeated(".", 1000) + "\n" +
           "s = \"\"\"\n" + repeated("[.{", 1000) + "\n\"\"\"\n" + floats + "t = 1979-05-27T07:32:00.999\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_toml_text(c.text);
    EXPECT_EQ(checked ? "" : checked.error(), c.refusal);
  }
}

}  // namespace
}  // namespace parloom::core
