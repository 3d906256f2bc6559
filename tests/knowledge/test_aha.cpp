/*
 * Checks an eligibility rule that is decided from files in the data folder. Fifty successful
 * history lines or a first-seen date at least 14 days old are enough, but a done marker or a
 * failing date program turns the answer to no. The fixture sets the date through the environment
 * and writes those files into a temporary home, so each case controls the whole input. The last
 * test reaches the same state through named commands and lets a scripted engine supply the
 * questions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tool_paths.h"
#include "knowledge/aha.h"
#include "support/commands.h"
#include "support/scoped_env.h"
#include "support/scripted_engine.h"
#include "support/temp_home.h"

namespace parloom::aha {
namespace {

namespace fs = std::filesystem;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

// The closing slash lets file names be appended directly. A test that needs the folder itself as a
// path cuts it off.
const std::string data = "Library/Application Support/de.halvard.parloom/";

// A home whose date program is the stand-in, fixed on 2025-03-15.
class Aha : public ::testing::Test {
 protected:
  // The failure switch is cleared as well, so a value from the surrounding environment cannot make
  // the date program fail.
  void SetUp() override {
    env_.set(core::tools_dir_variable, PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_DATE_NOW", "2025-03-15");
    env_.unset("PARLOOM_STANDIN_DATE_FAIL");
  }
  void history(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    home_.write(data + "history.jsonl", text);
  }
  // The lines are identical on purpose: 50 copies with the same name are enough, so lines are
  // counted and not distinct names.
  static std::vector<std::string> ok_lines(int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n), R"({"status":"ok","name":"a.md"})");
  }

  TempHome home_;
  ScopedEnv env_;
};

TEST_F(Aha, Eligibility) {
  struct Case {
    std::string name;
    std::vector<std::string> history;
    std::optional<std::string> first_seen;
    bool done;
    bool date_fails;
    bool eligible;
  };
  // Takes both lists by value, so each case gets its own extended copy.
  auto with = [](std::vector<std::string> lines, std::vector<std::string> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // The cases sit on both sides of each limit. With today at 2025-03-15, 2025-03-01 is exactly 14
  // days back and counts, while 2025-03-02 is 13 days back and does not. The 49 ok lines show that
  // one more counted line would tip the result, as the escaped ok does.
  const std::vector<Case> cases = {
      {"49 ok", ok_lines(49), "2025-03-15", false, false, false},
      {"50 ok", ok_lines(50), "2025-03-15", false, false, true},
      {"failed, skipped and deleted do not count",
       with(ok_lines(49), {R"({"status":"failed"})", R"({"status":"skipped"})",
                           R"({"status":"ok","deleted":true})", R"({"status":"OK"})", "not json", ""}),
       "2025-03-15", false, false, false},
      {"an escaped ok counts", with(ok_lines(49), {R"({"status":"\u006fk"})"}), "2025-03-15", false, false, true},
      {"first seen 14 days back", {}, "2025-03-01", false, false, true},
      {"first seen 13 days back", {}, "2025-03-02", false, false, false},
      {"first seen with blanks around it", {}, " 2025-03-01\n", false, false, true},
      {"empty first seen is no date", {}, "", false, false, false},
      {"torn first seen is no date", {}, "2025-0", false, false, false},
      {"no first seen, no pushes", {}, std::nullopt, false, false, false},
      {"done beats everything", ok_lines(60), "2000-01-01", true, false, false},
      {"failing date", ok_lines(60), "2000-01-01", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The cases share one home, so a done marker or first-seen file of the case before would
    // otherwise decide this one.
    fs::remove_all(home_.path() / data, ignored);
    history(c.history);
    if (c.first_seen) home_.write(data + "aha-first-seen", *c.first_seen);
    if (c.done) home_.write(data + "aha-done", "1");
    if (c.date_fails) {
      env_.set("PARLOOM_STANDIN_DATE_FAIL", "1");
    } else {
      // The variable outlives a loop pass and has to be cleared for cases with a working date.
      env_.unset("PARLOOM_STANDIN_DATE_FAIL");
    }
    EXPECT_EQ(eligible(), c.eligible);
  }
}

TEST_F(Aha, FirstSeenIsWrittenOnceAsTheDate) {
  env_.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  ensure_first_seen();
  EXPECT_FALSE(fs::exists(first_seen_path())) << "a failing date leaves it to the next start";
  env_.unset("PARLOOM_STANDIN_DATE_FAIL");
  ensure_first_seen();
  EXPECT_EQ(parloom::testing::read_file(first_seen_path()), "2025-03-15");
  // The date moves on by more than two weeks, so a rewrite would show in the file.
  env_.set("PARLOOM_STANDIN_DATE_NOW", "2025-04-01");
  ensure_first_seen();
  EXPECT_EQ(parloom::testing::read_file(first_seen_path()), "2025-03-15");
  // Ten bytes are the date alone, with no newline behind it.
  EXPECT_EQ(fs::file_size(first_seen_path()), 10u);
}

TEST_F(Aha, AFirstSeenDateThatCannotBeWrittenIsLoggedOnce) {
  // Cutting the slash turns the folder path into a file path, so nothing can be created below it.
  home_.write(data.substr(0, data.size() - 1), "a file where the data folder belongs");
  ::testing::internal::CaptureStderr();
  // Both calls fail the same way, yet the expected output holds a single line.
  ensure_first_seen();
  ensure_first_seen();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "parloom: schedule marker " + first_seen_path().string() + " not written: Not a directory\n");
}

TEST_F(Aha, DismissWritesTheDoneMarker) {
  dismiss();
  EXPECT_EQ(parloom::testing::read_file(done_path()), "1");
  EXPECT_EQ(fs::status(done_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a missing data folder is made private";
}

TEST(AhaCommands, StatusDismissAndQuestionsFromTheEngine) {
  parloom::testing::ScriptedEngine engine;
  engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2025-03-15");
  engine.profiles({{"a", "A"}});
  engine.answer("a", {{"stdout", R"({"questions":[{"question":"Was ist X?"}],"extra":1})"}});
  parloom::testing::CommandHarness harness;
  EXPECT_EQ(harness.call("aha_status"), core::ipc::Value({{"eligible", false}}));
  // The engine's object comes back whole, including the member nobody asked for, and with its keys
  // sorted.
  EXPECT_EQ(harness.call("aha_questions", {{"profile", "a"}})->dump(),
            R"({"extra":1,"questions":[{"question":"Was ist X?"}]})");
  EXPECT_EQ(engine.calls().back()["argv"], nlohmann::json::array({"--aha-questions", "5"}));
  EXPECT_EQ(harness.call("aha_dismiss"), core::ipc::Value(nullptr));
  EXPECT_TRUE(fs::exists(done_path()));

  // There is no stderr here, so the text on stdout becomes the error.
  engine.answer("a", {{"stdout", "Traceback: kaputt"}, {"exit", 1}});
  EXPECT_EQ(harness.call("aha_questions", {{"profile", "a"}}), std::unexpected(std::string("Traceback: kaputt")));
}

}  // namespace
}  // namespace parloom::aha
