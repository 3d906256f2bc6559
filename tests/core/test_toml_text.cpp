#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <toml++/toml.h>
#include <vector>

#include "core/nesting.h"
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
      {"a table header of 100,000 parts", "a = 1\n[" + dotted(100'000) + "]\n", too_deep + " (line 2, column 257)"},
      {"an array of tables of 100,000 parts", "[[" + dotted(100'000) + "]]\n", too_deep + " (line 1, column 258)"},
      {"a header of half the bound, each part perhaps an array of tables", "[" + dotted(128) + "]\n", ""},
      {"a header one part longer", "[" + dotted(129) + "]\n", too_deep + " (line 1, column 257)"},
      {"a dotted key at the bound", dotted(257) + " = 1\n", ""},
      {"a dotted key one part deeper", dotted(258) + " = 1\n", too_deep + " (line 1, column 514)"},
      {"a header and a dotted key below it", "[" + dotted(100) + "]\n" + dotted(100) + " = 1\n",
       too_deep + " (line 2, column 114)"},
      {"arrays in arrays", "a = " + repeated("[", 100'000) + repeated("]", 100'000) + "\n", too_deep + " (line 1, column 261)"},
      {"inline tables in inline tables", "a = " + repeated("{b = ", 300) + "1" + repeated("}", 300) + "\n",
       too_deep + " (line 1, column 1285)"},
      {"a key behind a multi-line string that ends in a quote of its own",
       "a = [\"\"\"x\"\"\"\", {" + dotted(100'000) + " = 1}]\n", too_deep + " (line 1, column 526)"},
      {"a key behind a literal one that ends in two", "a = ['''x''''', {" + dotted(100'000) + " = 1}]\n",
       too_deep + " (line 1, column 527)"},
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

// How deep the parser itself nests a document's tables and arrays below the root, walked without
// recursion; none when it refuses the document. Only for documents shallow enough that its own
// recursion is no danger.
std::optional<std::size_t> depth_by_parser(const std::string& text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending;
  for (const auto& [key, node] : root) pending.emplace_back(&node, 1);
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (const auto* table = node->as_table()) {
      deepest = std::max(deepest, depth);
      for (const auto& [key, child] : *table) pending.emplace_back(&child, depth + 1);
    } else if (const auto* array = node->as_array()) {
      deepest = std::max(deepest, depth);
      for (const auto& child : *array) pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

// Documents that nest in every way TOML has: table headers whose parts are tables or arrays of
// tables, dotted keys, arrays and inline tables with dotted keys of their own, all among strings,
// comments and numbers that hold what only looks like a level.
class TomlDocuments {
 public:
  explicit TomlDocuments(unsigned seed) : random_(seed) {}

  // A document of `header_parts` parts (each an array of tables with the odds `arrays` in 4),
  // then a key of `key_parts` parts whose value opens `inline_levels` arrays and inline tables,
  // each inline table's key of up to `inline_key_parts` parts.
  std::string make(std::size_t header_parts, int arrays, std::size_t key_parts, std::size_t inline_levels,
                   std::size_t inline_key_parts) {
    std::string text = filler();
    std::string path;
    for (std::size_t i = 0; i < header_parts; ++i) {
      path += (i == 0 ? "" : separator()) + key(i);
      const bool array = static_cast<int>(random_() % 4) < arrays;
      if (array) text += "[[" + path + "]]\n" + filler();
      if (i + 1 == header_parts && !array) text += "[" + path + "]\n" + filler();
    }
    std::string dotted_key;
    for (std::size_t i = 0; i < key_parts; ++i) dotted_key += (i == 0 ? "" : separator()) + key(i);
    return text + dotted_key + " = " + value(inline_levels, inline_key_parts, false) + "\n" + filler();
  }

 private:
  std::string pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }

  std::string key(std::size_t i) {
    const std::string n = std::to_string(i);
    return pick({"k" + n, "\"k." + n + "\"", "'k]" + n + "'", "\"#[" + n + "\"", "k-" + n, "\"\\\"" + n + "\""});
  }
  std::string separator() { return pick({".", " . ", ". ", " ."}); }

  // Lines of their own, each of a name never used twice.
  std::string filler() {
    const std::string n = std::to_string(++fillers_);
    return pick({
        "",
        "# [[[[ {{{ k.k.k\n",
        "s" + n + " = \"]]]} # \\\" [\"\n",
        "l" + n + " = 'a[b{c.d'\n",
        "m" + n + " = \"\"\"\n[[x]]\n{a.b.c\n\"\"\"\"\n",
        "n" + n + " = \'\'\'\n[[y]] ''\n\'\'\'\'\'\n",
        "f" + n + " = [1.5, 2.5, \"[\", '{', \"\"\"]]\"\"\"\"]\n",
        "d" + n + " = 1979-05-27T07:32:00Z\n",
        "t" + n + " = {a.b = '[', c = \"{\"}\n",
    });
  }

  // A value that opens `levels` arrays and inline tables; a line ends inside an array only where
  // no inline table holds it.
  std::string value(std::size_t levels, std::size_t key_parts, bool in_table) {
    if (levels == 0) return pick({"1", "\"]}\"", "'[{'", "1.5", "true"});
    if (random_() % 2 == 0) {
      std::string line_end = in_table ? " " : pick({" ", " # ]]}\n", "\n"});
      return "[" + pick({"", "\"]\", ", "'[', ", "\"\"\"x\"\"\"\", ", "'''y''''', "}) + line_end +
             value(levels - 1, key_parts, in_table) + "]";
    }
    std::string dotted_key;
    const std::size_t parts = 1 + random_() % std::max<std::size_t>(key_parts, 1);
    for (std::size_t i = 0; i < parts; ++i) dotted_key += (i == 0 ? "" : ".") + key(i);
    return "{ " + dotted_key + " = " + value(levels - 1, key_parts, true) + pick({"", ", z = \"}\""}) + " }";
  }

  std::mt19937 random_;
  int fillers_ = 0;
};

// The scan counts at least as deep as the parser goes, in every way a document nests: whatever
// the parser would take deeper than the bound is refused, and what is no more than half as deep
// passes.
TEST(TomlText, EachGeneratedDocumentIsBoundAtLeastAsDeepAsTheParserGoes) {
  TomlDocuments documents(20261218);
  const std::string too_deep = nested_too_deep_text();
  struct Shape {
    const char* what;
    std::size_t header_parts;
    int arrays;
    std::size_t key_parts;
    std::size_t inline_levels;
    std::size_t inline_key_parts;
    bool reaches_past_the_bound = true;
  };
  const std::vector<Shape> shapes = {
      {"plain tables", 300, 0, 1, 0, 0},         {"arrays of tables", 129, 4, 1, 0, 0},
      {"some arrays of tables", 200, 2, 1, 0, 0}, {"dotted keys", 0, 0, 258, 0, 0},
      {"arrays below a dotted key", 0, 0, 100, 200, 0}, {"inline tables with dotted keys", 0, 0, 1, 150, 5},
      {"all of them", 40, 2, 60, 80, 4},          {"all of them, shallow", 20, 2, 20, 20, 2, false},
  };
  int parsed = 0;
  for (const auto& shape : shapes) {
    int deeper = 0;
    for (int round = 0; round < 25; ++round) {
      // From a tenth of the shape's levels to all of them.
      const auto part = [&](std::size_t n) {
        return n == 0 ? 0 : std::max<std::size_t>(1, n * static_cast<std::size_t>(round % 10 + 1) / 10);
      };
      const std::string text = documents.make(part(shape.header_parts), shape.arrays, std::max<std::size_t>(1, part(shape.key_parts)),
                                              part(shape.inline_levels), shape.inline_key_parts);
      const auto depth = depth_by_parser(text);
      if (!depth) continue;
      ++parsed;
      SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(*depth) + " deep: " + text.substr(0, 400));
      const auto checked = check_toml_text(text);
      if (*depth > max_nesting_depth) {
        ++deeper;
        EXPECT_TRUE(!checked && checked.error().starts_with(too_deep));
      } else if (*depth <= max_nesting_depth / 2) {
        EXPECT_TRUE(checked) << checked.error();
      }
    }
    EXPECT_EQ(deeper > 0, shape.reaches_past_the_bound) << shape.what << ": some are deeper than the bound";
  }
  EXPECT_GT(parsed, 150) << "most generated documents are TOML";
}

}  // namespace
}  // namespace parloom::core
