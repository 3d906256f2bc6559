/*
 * Checks which reports fall due, how their Markdown is built, and what a run leaves behind: a file
 * in Downloads, a run record, a delivery log, a banner and a webhook post. Due dates, number
 * parsing and formatting are tested as plain functions on tables of values. The rest uses a
 * fixture with a temporary home, a scripted engine and a local HTTP server, where settings are
 * stored first and scheduled_pass then works from them. A pass records the day of its runs and the
 * next pass reads that record, so several tests call it twice. run_report_now takes a separate
 * path that leaves the record alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "schedules/reports.h"
#include "support/commands.h"
#include "support/local_server.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scripted_engine.h"

namespace parloom::reports {
namespace {

using parloom::testing::ScriptedEngine;

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;
using settings::ScheduledReport;

// Rows start from one weekly report that is due at the fixed moment and change a field or two, or
// the run history. Weekdays count to 7 for Sunday, and just the exact text "weekly" makes the
// weekday matter.
TEST(ReportSchedule, WhenAReportIsDue) {
  const NowFields sunday_nine{7, 9, "2026-03-01"};
  const ScheduledReport weekly{.id = "w", .frequency = "weekly", .weekday = 7, .hour = 9, .enabled = true};
  // The report is taken by value, so a row edits its own copy and the shared weekly report stays
  // due for the rows after it.
  const auto with = [](ScheduledReport r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    ScheduledReport report;
    LastRuns last_runs;
    bool due;
  };
  // In the last row "w" ran on 2026-02-22 and only "x" ran today, so the record blocks a report by
  // its own id and by the same date, not by having run before.
  const std::vector<Case> cases = {
      {"weekly on Sunday, 7", weekly, {}, true},
      {"weekday 0 never matches", with(weekly, [](auto& r) { r.weekday = 0; }), {}, false},
      {"another weekday", with(weekly, [](auto& r) { r.weekday = 1; }), {}, false},
      {"daily ignores the weekday", with(weekly, [](auto& r) { r.frequency = "daily"; r.weekday = 0; }), {}, true},
      {"\"Weekly\" is daily", with(weekly, [](auto& r) { r.frequency = "Weekly"; r.weekday = 3; }), {}, true},
      {"empty frequency is daily", with(weekly, [](auto& r) { r.frequency = ""; r.weekday = 3; }), {}, true},
      {"another hour", with(weekly, [](auto& r) { r.hour = 10; }), {}, false},
      {"hour 24 never matches", with(weekly, [](auto& r) { r.hour = 24; }), {}, false},
      {"disabled", with(weekly, [](auto& r) { r.enabled = false; }), {}, false},
      {"already ran today", weekly, {{"w", "2026-03-01"}}, false},
      {"ran on another day", weekly, {{"w", "2026-02-22"}, {"x", "2026-03-01"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_due(c.report, sunday_nine, c.last_runs), c.due) << c.what;
}

// now_fields yields either a complete moment or nothing: once the date command is made to fail, no
// partly filled value comes back.
TEST(ReportSchedule, TheMomentFromThreeDateRuns) {
  ScriptedEngine engine;
  engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-01T08:30:00");
  const auto now = now_fields();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->weekday, 7);
  EXPECT_EQ(now->hour, 8) << "\"08\" is 8";
  EXPECT_EQ(now->date, "2026-03-01");
  engine.env.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  EXPECT_FALSE(now_fields());
  // The whole text has to be a decimal number from 0 to 255, with one leading plus allowed. 256
  // gives no value instead of wrapping round to 0, and "1a" is not cut down to 1.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> numbers = {
      {"08", 8}, {"+7", 7}, {"255", 255}, {"256", std::nullopt}, {"", std::nullopt}, {"-1", std::nullopt},
      {"+", std::nullopt}, {"1a", std::nullopt},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(parse_u8(text), value) << text;
}

TEST(ReportMarkdown, AnswerAndTextCitations) {
  // Traced entry by entry: "x" is kept as it is, the slug "s" is used and the numeric title passed
  // over, 3 is dropped, the id "i" is used, an object with just a url gives nothing, and a null
  // page falls through to the name "n".
  const std::string raw =
      R"( {"answer":"A","citations":["x",{"slug":"s","title":5},3,{"id":"i"},{"url":"u"},{"page":null,"name":"n"}],"gaps":[]} )";
  EXPECT_EQ(normalize_citations(raw), (std::vector<std::string>{"x", "s", "i", "n"}));
  EXPECT_EQ(format_report_markdown("Woche", "Was ist neu?", raw),
            "# Woche\n\n## Frage\n\nWas ist neu?\n\n## Antwort\n\nA\n\n## Quellen\n\n- x\n- s\n- i\n- n\n");
  // Text that is not JSON becomes the answer itself, trimmed, and no Quellen section follows. An
  // empty label and question still keep their headings.
  EXPECT_EQ(format_report_markdown("", "", "  nur Text \n"), "# \n\n## Frage\n\n\n\n## Antwort\n\nnur Text\n");
  // Citations that are not an array, and a top level that is not an object, both give an empty
  // list instead of an error.
  EXPECT_TRUE(normalize_citations(R"({"answer":"A","citations":{}})").empty());
  EXPECT_TRUE(normalize_citations(R"(["x"])").empty());
}

// Reports against the scripted engine, the date stand-in fixed at a Sunday 09:00, notifications
// logged, and webhooks posted by curl to a local server.
struct Reports : ::testing::Test {
  // Declared first because the initialiser of notifications reads engine.home, and members are
  // built in the order of their declaration.
  ScriptedEngine engine;
  parloom::testing::RecordingAppHandle app;
  parloom::testing::LocalServer server;
  fs::path notifications = engine.home.path() / "notify.jsonl";

  // A scheduled report names no profile, and its answer comes from profile "b". Tests that need
  // another outcome script a new answer for "b" before the pass.
  Reports() {
    engine.profiles({{"a", "A"}, {"b", "B"}}, "b");
    engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-01T09:00:00");
    engine.env.set("PARLOOM_STANDIN_NOTIFY_LOG", notifications.string());
    // A proxy set in the environment could catch curl's posts before they reach the local server.
    parloom::testing::without_proxies(engine.env);
    engine.answer("b", {{"stdout", R"({"answer":"Alles ruhig.","citations":["Notiz"]})"}});
  }

  // Replaces just the report list, so the profiles set in the constructor stay. A failed ASSERT
  // leaves this helper but not the test that called it.
  void reports(std::vector<ScheduledReport> list) {
    ASSERT_TRUE(settings::update([&](settings::Settings& s) { s.scheduled_reports = std::move(list); }));
  }
  // A missing Downloads folder counts as no reports, since directory_iterator would throw on it.
  // Directory order is unspecified, so callers compare the count alone.
  std::vector<fs::path> report_files() const {
    std::vector<fs::path> files;
    if (!fs::exists(engine.home.path() / "Downloads")) return files;
    for (const auto& entry : fs::directory_iterator(engine.home.path() / "Downloads")) files.push_back(entry.path());
    return files;
  }
  // Keeps the argument lists of calls that begin with --think, so other calls to the engine do not
  // disturb the counts.
  std::vector<json> think_calls() const {
    std::vector<json> calls;
    for (const auto& call : engine.calls()) {
      if (call["argv"][0] == "--think") calls.push_back(call["argv"]);
    }
    return calls;
  }
};

// Two of the four reports are due on Sunday at 9: "w" by its weekday, and "d" because "Weekly" in
// capitals is treated as daily and its weekday 2 is ignored. Weekday 0 and hour 10 keep the other
// two out.
TEST_F(Reports, APassRunsWhatIsDueOnceADay) {
  reports({{.id = "w", .label = "Wochenbericht", .question = "", .frequency = "weekly", .weekday = 7, .hour = 9,
            .enabled = true, .webhook_url = server.url()},
           {.id = "never", .label = "Nie", .question = "q", .frequency = "weekly", .weekday = 0, .hour = 9, .enabled = true},
           {.id = "other-hour", .label = "X", .question = "q", .frequency = "daily", .hour = 10, .enabled = true},
           {.id = "d", .label = "", .question = "Neu?", .frequency = "Weekly", .weekday = 2, .hour = 9, .enabled = true}});
  EXPECT_EQ(scheduled_pass(app), (std::vector<std::string>{"w", "d"}));
  EXPECT_EQ(think_calls(), (std::vector<json>{{"--think", ""}, {"--think", "Neu?"}})) << "an empty question still runs";
  EXPECT_EQ(read_last_runs(), (LastRuns{{"d", "2026-03-01"}, {"w", "2026-03-01"}}));
  EXPECT_EQ(report_files().size(), 2u);
  // Only "w" has a webhook address, so two finished reports make one post, with the Markdown in
  // the JSON field "text".
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(json::parse(server.requests()[0].body)["text"].get<std::string>().starts_with("# Wochenbericht\n"));
  const auto deliveries = read_deliveries();
  ASSERT_TRUE(deliveries.contains("w"));
  EXPECT_TRUE(deliveries.at("w").ok);

  // The same hour again (a clock set back): today is in the map.
  EXPECT_TRUE(scheduled_pass(app).empty());
  EXPECT_EQ(think_calls().size(), 2u);

  // Banner lines can arrive after the pass has returned, so the test waits for two of them and
  // compares titles without regard to order. The empty title belongs to "d", which has no label.
  const auto banners = parloom::testing::wait_for_json_lines(notifications, 2);
  ASSERT_EQ(banners.size(), 2u);
  std::multiset<std::string> titles;
  for (const auto& b : banners) {
    titles.insert(b["title"]);
    EXPECT_EQ(b["body"], "Bericht ist fertig — als Markdown in Downloads abgelegt.");
    EXPECT_EQ(b["sound"], "Glass");
  }
  EXPECT_EQ(titles, (std::multiset<std::string>{"", "Wochenbericht"}));
}

TEST_F(Reports, ARunRecordThatCannotBeWrittenStillHoldsForTheDay) {
  reports({{.id = "d", .label = "D", .question = "q", .frequency = "daily", .hour = 9, .enabled = true}});
  // A directory at the record's path makes writing the file fail. The run of the day must then be
  // remembered without the file, or the second pass would ask the engine again.
  fs::create_directories(last_runs_path());
  EXPECT_EQ(scheduled_pass(app), (std::vector<std::string>{"d"}));
  EXPECT_EQ(read_last_runs(), (LastRuns{{"d", "2026-03-01"}}));
  EXPECT_TRUE(scheduled_pass(app).empty()) << "not run again the same day";
  EXPECT_EQ(think_calls().size(), 1u);
  // On the next day the remembered date no longer matches, so the report runs again, and its file
  // is added beside the first one.
  engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-02T09:00:00");
  EXPECT_EQ(scheduled_pass(app), (std::vector<std::string>{"d"}));
  EXPECT_EQ(report_files().size(), 2u);
}

// "f" fails in the engine, while "k" is a knowledge report that succeeds despite the failing
// answer and then meets a webhook that returns 500. Both count as run for the day.
TEST_F(Reports, AFailedRunIsToldAndNotTriedAgainThatDay) {
  engine.answer("b", {{"stderr", "Engine kaputt\n"}, {"exit", 2}});
  server.answer_with(500);
  reports({{.id = "f", .label = "F", .question = "q", .frequency = "daily", .hour = 9, .enabled = true,
            .webhook_url = server.url()},
           {.id = "k", .label = "K", .frequency = "daily", .hour = 9, .enabled = true, .webhook_url = server.url(),
            .kind = "knowledge"}});
  fs::create_directories(settings::settings_path().parent_path());
  // An entry for a report that is no longer in the settings has to survive the pass: new dates are
  // merged into the record and do not replace it.
  engine.home.write("Library/Application Support/de.halvard.parloom/reports-last-run.json", R"({"old":"2026-02-01"})");
  EXPECT_EQ(scheduled_pass(app), (std::vector<std::string>{"f", "k"}));
  EXPECT_EQ(read_last_runs(), (LastRuns{{"f", "2026-03-01"}, {"k", "2026-03-01"}, {"old", "2026-02-01"}}));
  EXPECT_TRUE(scheduled_pass(app).empty());
  // Three banners come from two reports: one for the engine error, with the line end of its stderr
  // trimmed, one for the finished file, and one for the failed delivery of that file.
  const auto banners = parloom::testing::wait_for_json_lines(notifications, 3);
  std::multiset<std::string> lines;
  for (const auto& b : banners) lines.insert(b["title"].get<std::string>() + ": " + b["body"].get<std::string>());
  EXPECT_EQ(lines, (std::multiset<std::string>{"F: Bericht fehlgeschlagen: Engine kaputt",
                                               "K: Bericht ist fertig — als Markdown in Downloads abgelegt.",
                                               "K: Webhook-Zustellung fehlgeschlagen: HTTP 500"}));
  EXPECT_EQ(server.requests().size(), 1u) << "the failed think report posts nothing";
  EXPECT_EQ(read_deliveries().at("k").detail, "HTTP 500");
}

TEST_F(Reports, RunNowPerKind) {
  parloom::testing::CommandHarness harness;
  const auto run = [&](json args) {
    json all = {{"profile", "a"}, {"id", "r1"}, {"label", "Test/Bericht"}, {"question", "Was?"},
                {"webhookUrl", ""}, {"kind", ""}, {"frequency", ""}};
    // run({}) passes a null value and not an empty object, and update would throw on null, so the
    // defaults are then sent unchanged.
    if (args.is_object()) all.update(args);
    return harness.call("run_report_now", all);
  };
  engine.answer("a", {{"stdout", R"({"answer":"Antwort A"})"}});

  auto answer = run({});
  ASSERT_TRUE(answer) << answer.error();
  // Null means that no webhook was asked for, which differs from false, a delivery that failed.
  EXPECT_EQ((*answer)["webhook_ok"], nullptr);
  EXPECT_EQ((*answer)["webhook_detail"], "");
  const fs::path path = (*answer)["path"].get<std::string>();
  // The slash in the label becomes a hyphen in the file name, where it would otherwise name a
  // folder. The heading inside the file keeps the slash.
  EXPECT_TRUE(path.filename().string().starts_with("parloom-bericht-Test-Bericht-")) << path;
  EXPECT_EQ(read_file(path), "# Test/Bericht\n\n## Frage\n\nWas?\n\n## Antwort\n\nAntwort A\n");
  EXPECT_EQ(think_calls().back(), json({"--think", "Was?"}));
  EXPECT_EQ(engine.calls().back()["url"], "kb:a") << "the profile it was given";

  answer = run({{"webhookUrl", " " + server.url() + " "}});
  ASSERT_TRUE(answer);
  // Compared as text because the key order counts: webhook_ok comes before webhook_detail, the
  // reverse of sorting by name. The blanks around the address were trimmed before the post.
  EXPECT_EQ(answer->dump().substr(answer->dump().find(",\"webhook_ok")), R"(,"webhook_ok":true,"webhook_detail":""})");
  server.answer_with(404);
  // The second id leaves the entry of "r1" in the log to be checked next to this failure. The
  // command itself still succeeds, as the report file was written.
  answer = run({{"webhookUrl", server.url()}, {"id", "r2"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["webhook_ok"], false);
  EXPECT_EQ((*answer)["webhook_detail"], "HTTP 404");
  const auto log = harness.call("report_delivery_status");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["r1"]["ok"], true);
  EXPECT_EQ((*log)["r2"].dump().substr((*log)["r2"].dump().find(",\"ok")), R"(,"ok":false,"detail":"HTTP 404"})");

  // A blank frequency makes the knowledge report cover seven days, and "daily" narrows it to
  // today.
  answer = run({{"kind", "knowledge"}, {"frequency", "  "}, {"label", "Wissen"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(read_file((*answer)["path"].get<std::string>()).starts_with("# Wissen\n\n## Kennzahlen (letzte 7 Tage)"));
  answer = run({{"kind", "knowledge"}, {"frequency", "daily"}, {"label", "Wissen"}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(read_file((*answer)["path"].get<std::string>()).starts_with("# Wissen\n\n## Kennzahlen (heute)"));

  engine.answer("a", {{"stderr", "kein Wissen"}, {"exit", 1}});
  EXPECT_EQ(run({}), std::unexpected(std::string("kein Wissen")));
  engine.answer("a", {{"stdout", "ok"}});
  // A plain file named Downloads stops the report from being saved. The command must then return
  // an error before it posts anything.
  fs::remove_all(engine.home.path() / "Downloads");
  engine.home.write("Downloads", "a file in the way");
  const std::size_t posts = server.requests().size();
  answer = run({{"webhookUrl", server.url()}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(server.requests().size(), posts) << "no webhook after a file error";

  EXPECT_FALSE(fs::exists(last_runs_path())) << "immediate runs are not scheduled runs";
  // Checked ahead of the notification file, because a child still running could write a banner
  // after that check had passed.
  EXPECT_TRUE(parloom::testing::children_ended()) << "every banner's runner is done";
  EXPECT_FALSE(fs::exists(notifications)) << "immediate runs notify nothing";
}

TEST_F(Reports, ConcurrentDeliveriesLoseNoEntry) {
  // Nothing listens on port 1, so each post fails at once and only the log is contended.
  constexpr int writers = 16;
  // Each thread writes under its own id, so 16 entries are expected. An update that read the log
  // before another writer had saved would drop one.
  std::vector<std::jthread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([i] { static_cast<void>(deliver_webhook("r" + std::to_string(i), "http://127.0.0.1:1/", "x")); });
  }
  // Destroying a jthread joins it, so the log is read after the last writer has finished.
  threads.clear();
  const auto deliveries = read_deliveries();
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(writers));
  for (const auto& [id, status] : deliveries) {
    EXPECT_FALSE(status.ok) << id;
    EXPECT_FALSE(status.detail.empty()) << id;
    EXPECT_GT(status.when, 0u);
  }
}

TEST_F(Reports, DamagedLogsReadEmpty) {
  // In turn: the wrong top-level type, JSON that is cut off, an entry without its detail, and a
  // negative time.
  const std::vector<std::string> texts = {"[]", "{", R"({"a":{"when":1,"ok":true}})", R"({"a":{"when":-1,"ok":true,"detail":""}})"};
  for (const auto& text : texts) {
    engine.home.write(fs::relative(deliveries_path(), engine.home.path()), text);
    EXPECT_TRUE(read_deliveries().empty()) << text;
  }
  // An unknown key is ignored on reading, and writing restores the order when, ok, detail.
  engine.home.write(fs::relative(deliveries_path(), engine.home.path()),
                    R"({"a":{"detail":"","ok":true,"when":5,"extra":1}})");
  EXPECT_EQ(deliveries_json(read_deliveries()).dump(), R"({"a":{"when":5,"ok":true,"detail":""}})");
  // One entry of the wrong type empties the whole record, the valid entry "a" included.
  engine.home.write(fs::relative(last_runs_path(), engine.home.path()), R"({"a":"2026-01-01","b":3})");
  EXPECT_TRUE(read_last_runs().empty());
}

TEST_F(Reports, TheThreadChecksAfterAnIntervalAndLeavesItsSleepAtAStop) {
  reports({{.id = "t", .label = "T", .question = "q", .frequency = "daily", .hour = 9, .enabled = true}});
  core::Services services;
  // The first check comes after 50 ms and the next one an hour later, so exactly one pass fits
  // into the test. The loop below allows it about ten seconds.
  start_scheduler(app, services, {.first = std::chrono::milliseconds(50), .interval = std::chrono::hours(1)});
  for (int i = 0; i < 1000 && read_last_runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_last_runs(), (LastRuns{{"t", "2026-03-01"}}));
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));  // the hour's sleep ends on stop
  EXPECT_EQ(think_calls().size(), 1u);
}

}  // namespace
}  // namespace parloom::reports
