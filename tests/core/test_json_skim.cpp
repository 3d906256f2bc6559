#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_skim.h"
#include "core/json_text.h"
#include "support/json_documents.h"

namespace parloom::core::json_skim {
namespace {

using nlohmann::json;

struct Case {
  std::string text;
  bool skimmed;  // whether the quick reader vouches for it
};

// Whatever the skimmer accepts, the full parser accepts too, with the same members; where it
// declines, the caller's full parse decides.
TEST(JsonSkim, AcceptsOnlyWhatTheParserAcceptsWithTheSameMembers) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case cases[] = {
      {R"({})", true},
      {R"(  {"a":1, "b" : [true,false,null,{"c":"d"}], "e":-0.5, "f":18446744073709551616} )", true},
      {R"({"a":1e3})", false},                  // exponents are left to the parser
      {R"({"a":1e999})", false},
      {"{\"a\":" + std::string(400, '9') + "}", false},
      {R"({"content":"Zeile\n\"zitiert\" \u00e4 \ud83d\ude00 ✓","retry":{"k":[1,2]}})", true},
      {R"({"lone":"\ud83d"})", true},  // the reader repairs a lone surrogate escape
      {R"({"a":1,"a":2})", true},
      {"{\"a\":\"" + deep + "\"}", true},
      {R"({"a":)" + deep + "}", false},       // deeper than it follows
      {R"({"cont\u0065nt":1})", false},         // a key with an escape
      {"\xEF\xBB\xBF{\"a\":1}", false},          // byte-order mark
      {R"({"a":"x\q"})", false},
      {R"({"a":"\u12"})", false},
      {"{\"a\":\"tab\there\"}", false},          // a raw control character
      {"{\"a\":\"bad \xff\"}", false},
      {"{\"a\":\"surrogate \xed\xa0\x80\"}", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":-})", false},
      {R"({"a":1e})", false},
      {R"({"a":tru})", false},
      {R"({"a":1,})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1)", false},
      {R"({"a" 1})", false},
      {R"([1,2])", false},
      {R"("text")", false},
      {R"()", false},
      {R"({"a":[1,]})", false},
      {R"({"a":{"b"}})", false},
      {R"({"a":"unterminated)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json rebuilt = json::object();
    const bool skimmed = for_each_member(c.text, [&](std::string_view key, std::string_view value) {
      rebuilt[std::string(key)] = *parse_json_text(value);
    });
    EXPECT_EQ(skimmed, c.skimmed);
    if (skimmed) {
      const auto parsed = parse_json_text(c.text);
      ASSERT_TRUE(parsed) << "skimmed what the parser refuses";
      EXPECT_EQ(rebuilt, *parsed);
    }
  }
}

// Damaged copies of a history line: one changed, dropped or added byte each.
TEST(JsonSkim, NeverVouchesForADamagedLineTheParserRefuses) {
  const std::string line =
      R"({"aborted":false,"chars":12,"content":"# Titel\n\"Zitat\" \u00e4 ✓","error":null,)"
      R"("file":"/in/a b.md","retry":{"attempt":2,"push_type":"note"},"ts":1700000000000})";
  const std::string alphabet = "{}[]\":,\\-+.eE0123456789 \ntruefalsn\x01\x7f\xc3\xa4\xff";
  std::uint32_t seed = 12345;
  const auto next = [&](std::size_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::size_t>(seed >> 8) % bound;
  };
  std::size_t vouched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string damaged = line;
    const std::size_t at = next(damaged.size());
    const char byte = alphabet[next(alphabet.size())];
    switch (next(3)) {
      case 0: damaged[at] = byte; break;
      case 1: damaged.erase(at, 1); break;
      default: damaged.insert(at, 1, byte); break;
    }
    if (!for_each_member(damaged, [](std::string_view, std::string_view) {})) continue;
    ++vouched;
    EXPECT_TRUE(parse_json_text(damaged)) << damaged;
  }
  EXPECT_GT(vouched, 0u);
}

TEST(JsonSkim, GivesTheRawTextOfEachValueInOrder) {
  std::vector<std::pair<std::string, std::string>> seen;
  ASSERT_TRUE(for_each_member(R"({"b": [1, 2] ,"a":"x\"y","c":null})", [&](std::string_view k, std::string_view v) {
    seen.emplace_back(k, v);
  }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"b", "[1, 2]"}, {"a", R"("x\"y")"}, {"c", "null"}}));
}

// The skimmer bounds its own depth: what it vouches for is no deeper than it follows, and no
// document is deep enough to end it.
TEST(JsonSkim, ItsDepthIsItsOwnWhateverAMemberHolds) {
  testing::JsonDocuments documents(20261218);
  int vouched = 0;
  for (const std::size_t levels : {1u, 2u, 30u, 62u, 63u, 64u, 65u, 100u, 100'000u}) {
    for (int round = 0; round < 8; ++round) {
      const auto document = documents.make(levels);
      const std::string line = "{\"v\": " + document.text + "}";
      const bool skimmed = for_each_member(line, [](std::string_view, std::string_view) {});
      if (!skimmed) continue;
      ++vouched;
      EXPECT_LE(testing::json_depth(json::parse(document.as_parsed)), 64u) << document.text.substr(0, 300);
    }
  }
  EXPECT_GT(vouched, 0);
}

}  // namespace
}  // namespace parloom::core::json_skim
