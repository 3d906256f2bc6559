/*
 * Tests the reminders kept in a JSON store: listing the open ones, marking them done, and the
 * check that shows a banner for what is due by today. The day comes from a small `date` script in
 * the test's tools folder, so each test can choose it. The store is both input and record, because
 * a check marks there what it has announced and a later check skips those items. Two tests make
 * writing fail through a file size limit on the whole process, which has to be lifted again before
 * anything else is written.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "schedules/followups.h"
#include "support/commands.h"
#include "support/not_a_file.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::followups {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;

// A home with a tools folder whose `date` prints what the test chooses, beside the notification
// stand-in that logs every banner.
struct Followups : ::testing::Test {
  // First, because `tools` and `notifications` are built from its path.
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  parloom::testing::RecordingAppHandle app;
  fs::path tools = home.path() / "tools";
  fs::path notifications = home.path() / "notify.jsonl";

  // Both programs have to be in the tools folder, since the setting below points the code at it
  // for `date` as well as for the banner's osascript.
  Followups() {
    fs::create_directories(tools);
    fs::create_symlink(PARLOOM_SOURCE_DIR "/stand-ins/bin/osascript", tools / "osascript");
    // printf adds no line break of its own, so tests decide every byte of the output. The exit
    // status is 0 unless one is set.
    home.write("tools/date", "#!/bin/sh\nprintf '%s' \"$FAKE_DATE_OUT\"\nexit \"${FAKE_DATE_EXIT:-0}\"\n");
    // The file is written as plain text and needs the execute bit before it can be started.
    fs::permissions(tools / "date", fs::perms::owner_all);
    env.set("PARLOOM_TOOLS_DIR", tools.string());
    env.set("PARLOOM_STANDIN_NOTIFY_LOG", notifications.string());
    today("2025-03-10\n");
  }

  // The script reads both variables each time it starts, so a new day takes effect at the next
  // check.
  void today(const std::string& out, int exit = 0) {
    env.set("FAKE_DATE_OUT", out);
    env.set("FAKE_DATE_EXIT", std::to_string(exit));
  }
  void store(const json& content) { store_text(content.dump()); }
  // Takes raw text so that tests can also store what is not valid.
  void store_text(const std::string& text) { home.write(fs::relative(store_path(), home.path()), text); }
  json stored() const { return json::parse(read_file(store_path())); }
};

// The text is "T" and the id, so a banner for a single item shows which one it was.
json item(const std::string& id, const std::string& due, const std::string& status = "open", bool notified = false) {
  return {{"id", id}, {"text", "T" + id}, {"due", due}, {"status", status}, {"notified", notified}};
}

std::vector<std::string> ids(const std::vector<Followup>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

// An empty due date sorts first, and ISO dates sort correctly as text. Here b and e have no date,
// c and f share a day and stay in file order, and d is left out as done.
TEST_F(Followups, OpenOnesByDueDateKeepingFileOrderForEqualDates) {
  store({{"version", 2},
         {"items",
          {item("a", "2025-03-02"), item("b", ""), item("c", "2025-03-01"), item("d", "2025-03-01", "done"),
           item("e", ""), item("f", "2025-03-01")}}});
  EXPECT_EQ(ids(followups_list()), (std::vector<std::string>{"b", "e", "c", "f", "a"}));
}

// Missing members are filled in, with "open" as the status, and members the program does not know,
// such as "extra", are not passed on.
TEST_F(Followups, TheCommandAnswersAllEightMembers) {
  store({{"items", {{{"id", "x"}, {"extra", 1}}}}});
  parloom::testing::CommandHarness harness;
  const auto answer = harness.call("followups_list");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"([{"id":"x","slug":"","title":"","text":"","due":"","created":"","status":"open","notified":false}])");
}

// One bad member spoils the whole store: the first text has a sound item "a", yet neither listing
// nor marking finds it. The file must stay byte for byte, as writing back the empty reading would
// lose the user's reminders.
TEST_F(Followups, ADamagedStoreReadsEmptyAndIsNeverWritten) {
  const std::vector<std::string> damaged = {
      R"({"items":[{"id":"a"},{"text":"no id"}]})",
      R"({"items":[{"id":"a","due":20250301}]})",
      R"({"items":{"id":"a"}})",
      R"({"version":-1,"items":[{"id":"a"}]})",
      R"([{"id":"a"}])",
      "{ kaputt",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    store_text(text);
    EXPECT_TRUE(followups_list().empty());
    EXPECT_EQ(followup_done("a"), std::unexpected(std::string("Erinnerung nicht gefunden")));
    check_due(app);
    EXPECT_EQ(read_file(store_path()), text);
  }
  // A missing store behaves the same, and a failed search must not create it.
  fs::remove(store_path());
  EXPECT_EQ(followup_done("a"), std::unexpected(std::string("Erinnerung nicht gefunden")));
  EXPECT_FALSE(fs::exists(store_path()));
}

// The list is asked for on the UI thread: what stands at the store's path never holds it.
TEST_F(Followups, AStoreThatIsNoFileReadsEmptyAtOnce) {
  for (const auto kind : parloom::testing::every_kind_of_non_file()) {
    parloom::testing::place_at(store_path(), kind);
    // Asked in a child process, so a read that blocks cannot hold up the test program itself.
    EXPECT_TRUE(parloom::testing::answers_in_a_child([] {
      return followups_list().empty() && followup_done("a") == std::unexpected(std::string("Erinnerung nicht gefunden"));
    })) << parloom::testing::name_of(kind);
  }
}

// Marking works on every item with the id. Known members come out first in a fixed order with
// their defaults filled in, and unknown ones follow with their values kept.
TEST_F(Followups, DoneMarksEveryItemWithTheIdAndKeepsWhatItDoesNotKnow) {
  store({{"engine", {{"run", 7}}},
         {"items",
          {{{"score", 0.5}, {"id", "a"}, {"text", "Anrufen"}, {"status", "open"}, {"notified", true}},
           item("b", "2025-03-01"),
           item("a", "2025-03-05")}},
         {"version", 3}});
  ASSERT_TRUE(followup_done("a"));
  const std::string written = read_file(store_path());
  // ordered_json keeps the order of the file, so parsing and dumping again gives the same text
  // only if the layout matches exactly.
  EXPECT_EQ(written, nlohmann::ordered_json::parse(written).dump(2)) << "two spaces per level";
  const auto top = nlohmann::ordered_json::parse(written);
  std::vector<std::string> top_keys;
  for (const auto& [key, value] : top.items()) top_keys.push_back(key);
  // The store was written with sorted keys, engine first, so this order can only come from the
  // rewrite.
  EXPECT_EQ(top_keys, (std::vector<std::string>{"version", "items", "engine"}));
  EXPECT_EQ(top["engine"], nlohmann::ordered_json({{"run", 7}}));
  EXPECT_EQ(top["version"], 3);
  EXPECT_EQ(top["items"][0].dump(),
            R"({"id":"a","slug":"","title":"","text":"Anrufen","due":"","created":"","status":"done","notified":true,"score":0.5})");
  EXPECT_EQ(top["items"][1]["status"], "open");
  EXPECT_EQ(top["items"][2]["status"], "done");
  EXPECT_EQ(ids(followups_list()), std::vector<std::string>{"b"});

  const std::string before = read_file(store_path());
  // Ids are compared with their case, and a search that finds nothing leaves the file untouched.
  EXPECT_EQ(followup_done("A"), std::unexpected(std::string("Erinnerung nicht gefunden")));
  EXPECT_EQ(read_file(store_path()), before);
}

TEST_F(Followups, DoneFailsWhenTheFileCannotBeReplaced) {
  store({{"items", {item("a", "")}}});
  // Files may not grow beyond the store's present size, so its rewrite fails.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the code can report.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Copies the hard limit along. Only the soft one is lowered, so it can be raised again without
  // special rights.
  rlimit small = saved;
  // The rewrite is larger than the present file because it adds indentation and the missing
  // members.
  small.rlim_cur = fs::file_size(store_path());
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto outcome = followup_done("a");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  // The checks wait until limit and handler are restored: an ASSERT leaves the test at once and
  // would leave both in place for the tests after it.
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Erinnerung konnte nicht gespeichert werden: ")) << outcome.error();
  // Something must follow the prefix, namely the reason for the failure.
  EXPECT_GT(outcome.error().size(), std::string("Erinnerung konnte nicht gespeichert werden: ").size());
  EXPECT_EQ(stored()["items"][0]["status"], "open");
}

// Due means open, not yet notified, and dated today or earlier, where an empty date counts as due.
// That makes late, none and today: three items in one banner. "told" keeps its flag from before
// and is not counted.
TEST_F(Followups, RemindsOnceOfWhatIsDueByToday) {
  store({{"items",
          {item("late", "2025-03-09"), item("none", ""), item("today", "2025-03-10"), item("later", "2025-03-11"),
           item("done", "2025-03-01", "done"), item("told", "2025-03-01", "open", true)}}});
  check_due(app);
  const auto after = stored();
  std::vector<bool> flags;
  for (const auto& i : after["items"]) flags.push_back(i["notified"]);
  EXPECT_EQ(flags, (std::vector<bool>{true, true, true, false, false, true}));
  // Identical text after the second check shows that nothing was marked anew.
  const std::string once = read_file(store_path());
  check_due(app);  // the next hourly check finds nothing new
  EXPECT_EQ(read_file(store_path()), once);
  const auto banners = parloom::testing::wait_for_json_lines(notifications, 1);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0], json({{"title", "Parloom: faelliger Punkt"},
                              {"body", "3 offene Punkte sind faellig — Details in der Uebersicht"},
                              {"sound", "Glass"}}));
}

// A store that cannot be written cannot say what was rung: the run itself remembers, so the next
// hourly check rings nothing again, and the failure is logged once.
TEST_F(Followups, AStoreThatCannotBeWrittenRingsEachItemOnceAndLogsOnce) {
  // The store is larger than files may grow, the banners' log is not.
  store({{"items", {item("late", "2025-03-09")}}, {"padding", std::string(4000, 'p')}});
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Programs started from here inherit the limit. The store is over 4000 bytes and cannot be
  // rewritten, while the short banner log still fits.
  small.rlim_cur = 2000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  ::testing::internal::CaptureStderr();
  check_due(app);
  check_due(app);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(stored()["items"][0]["notified"], false) << "the write failed";
  std::size_t reports = 0;
  // Counts how often the store's name occurs in the log, which stands for the number of reports.
  for (auto at = logged.find("followups.json"); at != std::string::npos; at = logged.find("followups.json", at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << logged;

  // A new item still rings, alone.
  store({{"items", {item("late", "2025-03-09"), item("new", "2025-03-10")}}});
  // The limit is lifted and "late" is stored as not notified, so only what the process remembers
  // keeps it from ringing again.
  check_due(app);
  auto banners = parloom::testing::wait_for_json_lines(notifications, 2);
  std::vector<std::string> bodies;
  for (const auto& banner : banners) bodies.push_back(banner["body"]);
  // Each banner is logged by its own program, so the order of the lines is not fixed.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"Tlate", "Tnew"}));
}

// The output is trimmed and must then have exactly ten bytes, otherwise the check does nothing. "
// 2025-03-10 " passes even with exit status 3, while "2025-3-10" has nine bytes and fails.
TEST_F(Followups, TheDateMustBeTenBytesWhateverItsExitStatus) {
  struct Case {
    std::string out;
    int exit;
    bool reminds;
  };
  const std::vector<Case> cases = {
      {"2025-3-10\n", 0, false},   // nine bytes
      {"2025-03-100", 0, false},   // eleven
      {"", 1, false},              // date fails
      {" 2025-03-10 \n", 3, true}, // trimmed; the status is not asked
  };
  std::size_t reminded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Stored anew for each case, so the flag read afterwards can only come from this check.
    store({{"items", {item("a", "2025-03-01")}}});
    today(c.out, c.exit);
    check_due(app);
    EXPECT_EQ(stored()["items"][0]["notified"], c.reminds);
    reminded += c.reminds ? 1 : 0;
  }
  EXPECT_EQ(parloom::testing::wait_for_json_lines(notifications, reminded).size(), reminded);
  EXPECT_EQ(parloom::testing::wait_for_json_lines(notifications, reminded).at(0)["body"], "Ta");
  env.set("PARLOOM_TOOLS_DIR", (home.path() / "nothing").string());
  // Both places are emptied, so `date` cannot be found through the search path either.
  env.set("PATH", (home.path() / "nothing").string());
  // An item without a date would be due on any day, so its silence can only come from the missing
  // date.
  store({{"items", {item("a", "")}}});
  check_due(app);
  EXPECT_EQ(stored()["items"][0]["notified"], false) << "no date program";
}

// The check collects the ids that are due and then counts and marks every item with such an id.
// The second "a" is done and dated April, but it still makes the count two and gets the flag.
TEST_F(Followups, TheBodyCountsEveryItemWithADueId) {
  // "a" is due; the done item with the same id is named too, as the file lists it.
  store({{"items", {item("a", "2025-03-01"), item("a", "2025-04-01", "done")}}});
  check_due(app);
  const auto banners = parloom::testing::wait_for_json_lines(notifications, 1);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0]["body"], "2 offene Punkte sind faellig — Details in der Uebersicht");
  EXPECT_EQ(stored()["items"][1]["notified"], true);
}

TEST_F(Followups, TheThreadChecksAfterItsFirstDelayAndLeavesItsSleepAtAStop) {
  store({{"items", {item("a", "")}}});
  core::Services services;
  start_scheduler(app, services, {.first = std::chrono::milliseconds(50), .interval = std::chrono::hours(1)});
  // Waits up to five seconds for the first check. The next would come an hour later, so the mark
  // must be the work of the first.
  for (int i = 0; i < 500 && !stored()["items"][0]["notified"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stored()["items"][0]["notified"], true);
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));  // the hour's sleep ends on stop
}

}  // namespace
}  // namespace parloom::followups
