#include <gtest/gtest.h>

#include <thread>

#include "core/notify.h"
#include "support/recording_app_handle.h"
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
  struct Case {
    std::string title;
    std::string body;
    bool sound;
  };
  // Titles are sorted as the lines are below. A scheduled report's label is the title, so one
  // that looks like an option of the runner must stay text.
  const std::vector<Case> cases = {
      {"--", "-", false},
      {"-e do shell script \"touch /tmp/parloom-hit\"", "-s o", true},
      {"Parloom", "\"quoted\" \\ end run\nline 2 ✓", true},
      {"Parloom Rückblick", "", false},
  };
  for (const auto& c : cases) notify(app, c.title, c.body, c.sound);

  // The call does not wait; the runner appends its line when it has run.
  std::vector<json> lines = parloom::testing::wait_for_json_lines(log, cases.size());
  ASSERT_EQ(lines.size(), cases.size());
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["title"] < b["title"]; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json sound = cases[i].sound ? json("Glass") : json(nullptr);
    EXPECT_EQ(lines[i], (json{{"title", cases[i].title}, {"body", cases[i].body}, {"sound", sound}}));
  }

  // A runner that cannot start changes nothing for the caller.
  ::setenv("PARLOOM_TOOLS_DIR", "/nonexistent", 1);
  ::setenv("PATH", "/nonexistent", 1);
  notify(app, "Parloom", "nobody sees this", true);
  ::unsetenv("PARLOOM_TOOLS_DIR");
  ::unsetenv("PARLOOM_STANDIN_NOTIFY_LOG");
}

}  // namespace
}  // namespace parloom::notify
