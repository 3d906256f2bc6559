/*
 * Checks that MCP HTTP tokens are fresh and fit for a URL, directly and through the dispatcher,
 * and that identity and main window values are as expected.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/lib.h"
#include "support/commands.h"

namespace parloom::lib {
namespace {

// Refuses '=', '+' and '/', but accepts an empty string, so the length needs its own check.
bool url_safe(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

TEST(McpHttpToken, IsFreshUrlSafeAndUnpadded) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto token = generate_mcp_http_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(token->size(), 43u);
    EXPECT_TRUE(url_safe(*token)) << *token;
    // insert reports false for a known value, so 50 rounds must give 50 different tokens.
    EXPECT_TRUE(seen.insert(*token).second) << "token repeated: " << *token;
  }
}

TEST(CommandTable, TokenCommandAnswersThroughTheDispatcher) {
  parloom::testing::CommandHarness harness;
  const auto answer = harness.call("generate_mcp_http_token");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->get<std::string>().size(), 43u);
}

TEST(Identity, MatchesTheBuild) {
  EXPECT_EQ(identity().version, "0.72.3");
  EXPECT_EQ(identity().identifier, "de.halvard.parloom");
  EXPECT_EQ(main_window_config().label, "main");
  EXPECT_EQ(main_window_config().page, "index.html");
}

}  // namespace
}  // namespace parloom::lib
