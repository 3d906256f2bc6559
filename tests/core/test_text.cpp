#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/nesting.h"
#include "core/utf8.h"
#include "support/json_documents.h"

namespace parloom::core {
namespace {

TEST(Utf8, LossyReplacesOnlyTheBadBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},                       // truncated euro sign
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8::lossy(in), out);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(in)));
  }
}

TEST(Utf8, CutAndLengthCountCharacters) {
  const std::string text = "\xC3\xA4\xF0\x9F\x98\x80xy";  // ä 😀 x y
  EXPECT_EQ(utf8::length(text), 4u);
  EXPECT_EQ(utf8::cut(text, 0), "");
  EXPECT_EQ(utf8::cut(text, 2), "\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8::cut(text, 10), text);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(utf8::trim("\xC2\xA0\xE3\x80\x80wort\xE2\x80\xA8"), "wort");  // NBSP, ideographic, LS
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "zero width stays"), "\xE2\x80\x8B" "zero width stays");
  EXPECT_EQ(utf8::trim("   "), "");
}

TEST(Utf8, SplitLinesDropsOneCarriageReturnAndNoEmptyLastLine) {
  using Lines = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, Lines>> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\r", {"a\rb"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::split_lines(in), out) << in;
}

TEST(JsonText, WritingInvalidUtf8ReplacesInsteadOfThrowing) {
  EXPECT_EQ(to_json_text(nlohmann::json("a\xFFz")), "\"a\xEF\xBF\xBDz\"");
}

TEST(JsonText, SurrogateEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},             // a pair stays a pair
      {R"("x\ud83d")", "x\xEF\xBF\xBD"},                      // lone high at the end
      {R"("\ude00x")", "\xEF\xBF\xBDx"},                      // lone low
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},              // high followed by no low
      {R"("\\ud83d")", "\\ud83d"},                            // an escaped backslash, no escape
      {R"("\"\ud83d")", "\"\xEF\xBF\xBD"},                    // after an escaped quote
  };
  for (const auto& [in, out] : cases) {
    const auto parsed = parse_json_text(in);
    ASSERT_TRUE(parsed) << in << ": " << parsed.error();
    EXPECT_EQ(parsed->get<std::string>(), out) << in;
  }
  EXPECT_FALSE(parse_json_text("{\"a\":"));
}

// The bound is the parser's own depth, in both of JSON's ways of nesting and whatever the strings
// around them hold: within it the parser's value, past it the refusal.
TEST(JsonText, EachGeneratedDocumentIsBoundAsDeepAsTheParserGoes) {
  testing::JsonDocuments documents(20261218);
  for (const std::size_t levels : {1u, 2u, 100u, 253u, 254u, 255u, 256u, 257u, 300u}) {
    for (int round = 0; round < 8; ++round) {
      const auto document = documents.make(levels);
      SCOPED_TRACE(document.text.substr(0, 300));
      const auto expected = nlohmann::json::parse(document.as_parsed);
      const auto read = parse_json_text(document.text);
      if (testing::json_depth(expected) > max_nesting_depth) {
        EXPECT_EQ(read ? "" : read.error(), nested_too_deep_text());
      } else {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, expected);
      }
    }
  }
  for (const std::size_t levels : {100'000u, 1'000'000u}) {
    const auto deep = parse_json_text(documents.make(levels).text);
    EXPECT_EQ(deep ? "" : deep.error(), nested_too_deep_text()) << levels;
  }
}

}  // namespace
}  // namespace parloom::core
