/*
 * Tests how a log with one JSON object per line becomes the activity list, first on plain text and
 * then through the get_mcp_activity command with a file in the data directory. Entries come newest
 * first, and each carries the index of its line as id.
 */
#include <gtest/gtest.h>

#include "integrations/mcp_activity.h"
#include "support/commands.h"
#include "support/temp_home.h"

namespace parloom::mcp_activity {
namespace {

using nlohmann::json;

// Comparing the dumped text also checks the order of members, with id last.
std::vector<std::string> dumped(const std::vector<core::ipc::Value>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.dump());
  return out;
}

TEST(ParseActivityLines, NewestFirstWithLineIndexes) {
  const std::string text =
      "{\"tool\":\"search\",\"id\":\"own\"}\r\n"  // 0: its own id is replaced
      "not json\n"                               // 1
      "[1,2]\n"                                  // 2: not an object
      "\n"                                       // 3
      "{\"method\":\"bad \xff\"}\n"              // 4: not UTF-8
      "{\"method\":\"initialize\",\"ts\":\"2026-12-16T00:00:00Z\"}\n"  // 5
      "{\"method\":\"tools/list\"}";             // 6: no final line feed
  EXPECT_EQ(dumped(parse_activity_lines(text)),
            (std::vector<std::string>{R"({"method":"tools/list","id":6})",
                                      R"({"method":"initialize","ts":"2026-12-16T00:00:00Z","id":5})",
                                      R"({"tool":"search","id":0})"}));
  EXPECT_EQ(dumped(parse_activity_lines(text, 1)), std::vector<std::string>{R"({"method":"tools/list","id":6})"});
  EXPECT_TRUE(parse_activity_lines("").empty());
  EXPECT_TRUE(parse_activity_lines("\n\n").empty());
  EXPECT_EQ(parse_activity_lines("{}\n\n{}\n").at(0)["id"], 2) << "an empty line still counts";
}

TEST(ParseActivityLines, KeepsTheNewestFiveHundred) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += json{{"query", std::to_string(i)}}.dump() + "\n";
  const auto entries = parse_activity_lines(text);
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front()["id"], 599);
  EXPECT_EQ(entries.back()["id"], 100);
  EXPECT_EQ(entries.back()["query"], "100");
}

TEST(GetMcpActivity, FromTheDataDirectory) {
  parloom::testing::TempHome home;
  parloom::testing::CommandHarness harness;
  // Has to run before the file is written: a missing log gives an empty list, not an error.
  EXPECT_EQ(harness.call("get_mcp_activity"), core::ipc::Value::array()) << "no log yet";
  home.write("Library/Application Support/de.halvard.parloom/mcp_activity.jsonl",
             "{\"tool\":\"think\",\"token_label\":\"Claude\"}\n");
  const auto answer = harness.call("get_mcp_activity");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"([{"tool":"think","token_label":"Claude","id":0}])");
}

}  // namespace
}  // namespace parloom::mcp_activity
