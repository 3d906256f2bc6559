#include <gtest/gtest.h>

#include <thread>

#include "support/recording_app_handle.h"
#include "notify.h"
#include "support/temp_home.h"

namespace parloom::notify {
namespace {

using nlohmann::json;

TEST(Notify, ScriptTakesTitleAndBodyAsArguments) {
  EXPECT_EQ(script_text(false),
            "on run argv\ndisplay notification (item 2 of argv) with title (item 1 of argv)\nend run");
  EXPECT_EQ(script_text(true),
            "on run argv\ndisplay notification (item 2 of argv) with title (item 1 of argv) sound "
            "name \"Glass\"\nend run");
}

TEST(Notify, BannersReachTheRunnerVerbatim) {
  parloom::testing::TempHome home;
  const auto log = home.path() / "notifications.jsonl";
  ::setenv("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin", 1);
  ::setenv("PARLOOM_STANDIN_NOTIFY_LOG", log.c_str(), 1);
  parloom::testing::RecordingAppHandle app;
  // Quotes, a backslash, the script's own closing words and a line break would alter the script if
  // the body were pasted into it; passed as an argument they stay plain data.
  const std::string tricky = "\"quoted\" \\ end run\nline 2 ✓";
  notify(app, "Parloom", tricky, true);
  notify(app, "Parloom Rückblick", "", false);

  // The call does not wait; the runner appends its line when it has run.
  std::vector<json> lines = parloom::testing::wait_for_json_lines(log, 2);
  ASSERT_EQ(lines.size(), 2u);
  // Both runners may finish in either order. Sorting by title puts "Parloom" first, as it is a
  // prefix of the other title.
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["title"] < b["title"]; });
  EXPECT_EQ(lines[0], (json{{"title", "Parloom"}, {"body", tricky}, {"sound", "Glass"}}));
  EXPECT_EQ(lines[1], (json{{"title", "Parloom Rückblick"}, {"body", ""}, {"sound", nullptr}}));

  // A runner that cannot start changes nothing for the caller.
  ::setenv("PARLOOM_TOOLS_DIR", "/nonexistent", 1);
  ::setenv("PATH", "/nonexistent", 1);
  notify(app, "Parloom", "nobody sees this", true);
  ::unsetenv("PARLOOM_TOOLS_DIR");
  ::unsetenv("PARLOOM_STANDIN_NOTIFY_LOG");
}

}  // namespace
}  // namespace parloom::notify
