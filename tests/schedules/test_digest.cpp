/*
 * Tests the digest, which counts the notes saved in a period, puts the count into a German
 * sentence and may add counts of contradictions and follow-ups. The text leaves as a banner, as a
 * webhook post or as a Markdown file. Input comes from files in a temporary home and from the
 * scripted engine; the last-run marker links one scheduled check to the next. Functions that take
 * a time get the fixed `now`, while manual runs and the export go by the real clock and need
 * records stamped with it.
 */
#include <gtest/gtest.h>

#include "capture/history.h"
#include "schedules/digest.h"
#include "schedules/followups.h"
#include "support/commands.h"
#include "support/local_server.h"
#include "support/recording_app_handle.h"
#include "support/scripted_engine.h"

namespace parloom::digest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;

// Seconds since the epoch. History records hold milliseconds, so times are multiplied by 1000 on
// their way into the file.
constexpr std::int64_t now = 1'750'000'000;
constexpr std::int64_t day = 86400;
constexpr std::int64_t week = 7 * day;

// One history record. Status and time are free so that cases can hold wrong ones, for example a
// time written as text.
json push(std::string status, json ts, json method = nullptr) {
  json record = {{"status", std::move(status)}, {"ts", std::move(ts)}, {"name", "n"}};
  // A null method leaves the member out, which differs from an empty method or one of another
  // type.
  if (!method.is_null()) record["method"] = std::move(method);
  return record;
}

// A push `seconds_ago` before `now`, in milliseconds as the history holds it.
json ok_push(std::int64_t seconds_ago, json method = nullptr) {
  // The product is signed here, but the file keeps only its digits, so it still meets the rule
  // that ts is an unsigned number. A negative seconds_ago gives a time after `now`.
  return push("ok", (now - seconds_ago) * 1000, std::move(method));
}

struct Digest : ::testing::Test {
  // Must stay ahead of `notifications`, whose path is built from this engine's home.
  parloom::testing::ScriptedEngine engine;
  parloom::testing::RecordingAppHandle app;
  fs::path notifications = engine.home.path() / "notify.jsonl";

  Digest() {
    engine.profiles({{"a", "A"}, {"b", "B"}}, "b");
    engine.env.set("PARLOOM_STANDIN_NOTIFY_LOG", notifications.string());
    // A proxy set in the surrounding environment must not come between the webhook and the test's
    // local server.
    parloom::testing::without_proxies(engine.env);
    // Zero contradictions add no block, so a test sees that block only if it asks for one.
    contradictions(0);
  }

  // The helpers settings and history share their names with namespaces. A name before :: is looked
  // up among namespaces and types only, so settings::update still finds the namespace. The ASSERT
  // ends this helper alone; the calling test goes on.
  void settings(const std::function<void(settings::Settings&)>& change) {
    ASSERT_TRUE(settings::update(change));
  }
  // Oldest first, as the file holds them.
  void history(const std::vector<json>& records) {
    // One JSON object per line. The whole text is written in one go, so each call states the
    // complete history.
    std::string text;
    for (const auto& r : records) text += r.dump() + "\n";
    engine.home.write(fs::relative(history::history_path(), engine.home.path()), text);
  }
  // Only the length of the list matters for the count, so the entries are empty objects.
  void contradictions(std::size_t count) {
    engine.answer("b", {{"stdout", json({{"contradictions", json::array_t(count, json::object())}}).dump()}});
  }
  // The items have no status and so count as open. Their due date lies far ahead, yet the digest
  // counts them, so its block covers open items whatever their date. The extra item is done and
  // must not be counted: a count of 4 writes five items.
  void open_followups(std::size_t count) {
    json items = json::array();
    for (std::size_t i = 0; i < count; ++i) items.push_back({{"id", std::to_string(i)}, {"due", "2999-01-01"}});
    items.push_back({{"id", "done"}, {"status", "done"}});
    engine.home.write(fs::relative(followups::store_path(), engine.home.path()), json({{"items", items}}).dump());
  }
  // Takes raw text instead of a number, so that tests can also write markers that do not parse.
  void last_run(const std::string& text) {
    engine.home.write(fs::relative(last_run_path(), engine.home.path()), text);
  }
};

// Counts the records with status "ok" that lie within the period before `now`, and names up to two
// methods by how often they occur. No countable record means no summary at all, not a sentence
// with a zero.
TEST_F(Digest, SummaryOfThePeriod) {
  struct Case {
    const char* what;
    std::string frequency;
    std::vector<json> records;
    std::optional<std::string> summary;
  };
  // In the first case pdf occurs three times, text twice and audio once; the failed audio push
  // counts nowhere, so six notes remain with pdf and text on top. In the tie a, b and c occur once
  // each, and reading from the newest gives c, then b. For a day the record at exactly 86400
  // seconds still counts, the one at 86401 does not, and one after `now` does.
  const std::vector<Case> cases = {
      {"the methods' example", "weekly",
       {ok_push(10, "pdf"), ok_push(20, "text"), ok_push(30, "pdf"), ok_push(40, "audio"), ok_push(50, "text"),
        ok_push(60, "pdf"), push("error", (now - 5) * 1000, "audio")},
       "6 neue Notizen diese Woche · Top: pdf, text"},
      {"one without method", "daily", {ok_push(5)}, "1 neue Notiz heute."},
      {"methods missing, empty or not text are counted but not named", "weekly",
       {ok_push(5), ok_push(6, ""), ok_push(7, 3), ok_push(8, "mail")},
       "4 neue Notizen diese Woche · Top: mail"},
      {"ties by first occurrence, newest first", "weekly",
       {ok_push(30, "a"), ok_push(20, "b"), ok_push(10, "c")}, "3 neue Notizen diese Woche · Top: c, b"},
      {"the cut-off is inside the period", "daily",
       {ok_push(day + 1, "old"), ok_push(day, "edge"), ok_push(-50, "future")},
       "2 neue Notizen heute · Top: future, edge"},
      {"a week holds what a day does not", "weekly", {ok_push(day + 1), ok_push(week + 1)}, "1 neue Notiz diese Woche."},
      {"ts must be an unsigned number", "weekly",
       {push("ok", std::to_string(now * 1000)), push("ok", -5), push("ok", nullptr), push("ok", 1.5e12)},
       std::nullopt},
      {"only failures", "daily", {push("error", now * 1000), push("OK", now * 1000)}, std::nullopt},
      {"any other frequency is weekly", "Daily", {ok_push(3 * day)}, "1 neue Notiz diese Woche."},
      {"empty history", "weekly", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    history(c.records);
    EXPECT_EQ(build_summary(c.frequency, now), c.summary);
  }
  // Escaped texts read as the parser reads them.
  const std::string ts = std::to_string((now - 5) * 1000);
  engine.home.write(fs::relative(history::history_path(), engine.home.path()),
                    R"({"status":"\u006fk","ts":)" + ts + R"(,"method":"p\u0064f"})" "\n" +
                        R"({"status":"ok","ts":)" + ts + R"(,"method":"pdf","deleted":true})" "\n");
  EXPECT_EQ(build_summary("daily", now), "1 neue Notiz heute · Top: pdf") << "deleted records are not counted";
}

// Each block has its own switch and its own singular, and a count of zero adds nothing. The
// summary is taken over as it stands, so a full stop may come before the separator.
TEST_F(Digest, BlocksFollowTheSummary) {
  struct Case {
    const char* what;
    std::size_t contradictions;
    std::size_t followups;
    bool with_contradictions;
    bool with_followups;
    std::string summary;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"both", 2, 4, true, true, "3 neue Notizen diese Woche · Top: pdf",
       "3 neue Notizen diese Woche · Top: pdf · 2 Widersprueche · 4 faellige Punkte"},
      {"the full stop stays", 1, 1, true, true, "1 neue Notiz heute.", "1 neue Notiz heute. · 1 Widerspruch · 1 faelliger Punkt"},
      {"zero gives no block", 0, 0, true, true, "1 neue Notiz heute.", "1 neue Notiz heute."},
      {"switched off", 5, 5, false, false, "S", "S"},
      {"only follow-ups", 5, 2, false, true, "S", "S · 2 faellige Punkte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    contradictions(c.contradictions);
    open_followups(c.followups);
    // Stored and loaded again below, so the switches also pass through the settings file.
    settings([&](settings::Settings& s) {
      s.digest_include_contradictions = c.with_contradictions;
      s.digest_include_followups = c.with_followups;
    });
    EXPECT_EQ(append_blocks(app, settings::load(), c.summary), c.digest);
  }
  // The last case left contradictions off and two follow-ups open. With the switch on again, the
  // engine's exit status is the only reason for the missing block.
  settings([](settings::Settings& s) { s.digest_include_contradictions = true; });
  engine.answer("b", {{"stdout", R"({"contradictions":[{}]})"}, {"exit", 1}});
  EXPECT_EQ(append_blocks(app, settings::load(), "S"), "S · 2 faellige Punkte") << "a failing count leaves its block out";
}

// The marker is a whole number in seconds. A sign and surrounding blanks are accepted, but one
// stray character makes the text count as no last run, just like an empty or missing file.
TEST_F(Digest, LastRunMarker) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1700000000", 1700000000}, {" +42\n", 42}, {"-7", -7}, {"", std::nullopt}, {"abc", std::nullopt},
      {"12x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    last_run(text);
    EXPECT_EQ(read_last_run(), expected) << text;
  }
  fs::remove(last_run_path());
  EXPECT_EQ(read_last_run(), std::nullopt);
}

// A check that is switched off or not yet due leaves the marker as it was. The first check with no
// usable marker only sets the starting point, so switching the digest on does not send one at
// once.
TEST_F(Digest, ScheduledChecks) {
  history({ok_push(60, "pdf")});
  struct Case {
    const char* what;
    bool enabled;
    std::optional<std::string> marker;
    Check check;
    bool marker_rewritten;
  };
  // The limit is included: a last run 604799 seconds ago is not due, one 604800 seconds ago is. A
  // last run in the future is not due either, and its marker stays.
  const std::vector<Case> cases = {
      {"off", false, std::nullopt, Check::disabled, false},
      {"first check writes the baseline", true, std::nullopt, Check::baseline, true},
      {"letters count as no last run", true, "zwei", Check::baseline, true},
      {"one second short of a week", true, std::to_string(now - week + 1), Check::not_due, false},
      {"a week", true, std::to_string(now - week), Check::sent, true},
      {"a last run in the future", true, std::to_string(now + week), Check::not_due, false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings([&](settings::Settings& s) { s.digest_enabled = c.enabled; });
    // Each case starts without a marker; otherwise one written by the case before would decide
    // this one.
    fs::remove(last_run_path());
    if (c.marker) last_run(*c.marker);
    EXPECT_EQ(scheduled_check(app, now), c.check);
    const auto after = read_last_run();
    if (c.marker_rewritten) {
      ASSERT_TRUE(after);
      // A lower bound only, as the marker may hold a real clock reading that is later than the
      // time passed in.
      EXPECT_GE(*after, now);
    } else if (c.marker) {
      // Compares the text, not the number, to show that the file was left alone.
      EXPECT_EQ(read_file(last_run_path()), *c.marker);
    } else {
      EXPECT_FALSE(fs::exists(last_run_path()));
    }
    // Counts the digests the table expects to be sent, which is the number of banners to wait for
    // at the end.
    sent += c.check == Check::sent ? 1 : 0;
  }
  // One millisecond after the epoch lies far outside the week, so the due check has nothing to
  // report.
  history({push("ok", 1)});
  last_run(std::to_string(now - week));
  EXPECT_EQ(scheduled_check(app, now), Check::nothing_new);
  // A missing marker becomes 0 and fails the comparison.
  EXPECT_GE(read_last_run().value_or(0), now) << "written also without a summary";
  const auto banners = parloom::testing::wait_for_json_lines(notifications, sent);
  ASSERT_EQ(banners.size(), sent);
  EXPECT_EQ(banners[0], json({{"title", "Parloom Rückblick"}, {"body", "1 neue Notiz diese Woche · Top: pdf"}, {"sound", "Glass"}}));
}

// A folder in the marker's place: it can neither be read nor written, as with a full disk or a
// read-only data folder. The schedule still keeps its period for the rest of the process.
TEST_F(Digest, AMarkerThatCannotBeWrittenStillHoldsItsPeriod) {
  // The negative distance puts the record at now + week - 60, a minute before the third step. At
  // `now` itself it still lies ahead.
  history({ok_push(60 - week, "pdf")});  // in the week before the due check
  settings([](settings::Settings& s) { s.digest_enabled = true; });
  fs::create_directories(last_run_path());
  struct Step {
    std::int64_t at;
    Check check;
  };
  const std::int64_t real_now = core::now_epoch_seconds();
  // The baseline is remembered at the time passed in, so exactly a week later the digest is due.
  // The last step uses the machine's date: when that is more than two weeks past `now`, an hour
  // later can only be "not due" if the sent digest was remembered by the real clock.
  const std::vector<Step> steps = {
      {now, Check::baseline},
      {now + 3600, Check::not_due},   // without the baseline this would be a new baseline, never a digest
      {now + week, Check::sent},
      {now + week + 3600, Check::not_due},  // not sent again at every hourly check
      {real_now + 3600, Check::not_due},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& step : steps) EXPECT_EQ(scheduled_check(app, step.at), step.check) << step.at;
  // Compares the whole output. Both the baseline and the sent digest fail to write the marker, yet
  // one line is logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "parloom: schedule marker " + last_run_path().string() + " not written: Is a directory\n")
      << "every failed write after the first is not logged again";
  EXPECT_TRUE(fs::is_directory(last_run_path()));
  EXPECT_EQ(parloom::testing::wait_for_json_lines(notifications, 1).size(), 1u);
}

// With the daily setting 86400 seconds are enough, and one second less is not. Under the weekly
// default neither check would send.
TEST_F(Digest, ADailyDigestIsDueAfterADay) {
  history({ok_push(60)});
  settings([](settings::Settings& s) {
    s.digest_enabled = true;
    s.digest_frequency = "daily";
  });
  last_run(std::to_string(now - day + 1));
  EXPECT_EQ(scheduled_check(app, now), Check::not_due);
  last_run(std::to_string(now - day));
  EXPECT_EQ(scheduled_check(app, now), Check::sent);
}

// A manual run ignores whether the digest is enabled or due. It returns the text it sent and adds
// how the webhook fared, but that addition goes to the caller only.
TEST_F(Digest, RunNowTellsWhatItSentAndHowTheWebhookFared) {
  parloom::testing::LocalServer server;
  settings([&](settings::Settings& s) { s.digest_frequency = "daily"; });
  EXPECT_EQ(run_digest_now(app), "Heute kam nichts Neues dazu.");
  EXPECT_FALSE(fs::exists(last_run_path())) << "nothing to send, nothing written";
  settings([&](settings::Settings& s) { s.digest_frequency = "weekly"; });
  EXPECT_EQ(run_digest_now(app), "Diese Woche kam nichts Neues dazu.");

  // Stamped with the real clock because this run takes no time argument; a record relative to
  // `now` could lie outside the period.
  history({push("ok", static_cast<std::uint64_t>(core::now_epoch_seconds()) * 1000, "pdf")});
  open_followups(2);
  EXPECT_EQ(run_digest_now(app), "1 neue Notiz diese Woche · Top: pdf · 2 faellige Punkte");
  // A manual run that sends something writes the marker the schedule reads, so the next scheduled
  // digest is counted from here.
  EXPECT_TRUE(read_last_run());

  // Blanks around the address are trimmed, otherwise the post could not reach the server.
  settings([&](settings::Settings& s) { s.digest_webhook_url = "  " + server.url() + " "; });
  EXPECT_EQ(run_digest_now(app), "1 neue Notiz diese Woche · Top: pdf · 2 faellige Punkte · Webhook zugestellt");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(json::parse(server.requests()[0].body),
            json({{"text", "**Parloom Rückblick**\n\n1 neue Notiz diese Woche · Top: pdf · 2 faellige Punkte"}}));
  // A refused post is reported at the end of the text; the banner is still shown.
  server.answer_with(500);
  EXPECT_EQ(run_digest_now(app), "1 neue Notiz diese Woche · Top: pdf · 2 faellige Punkte · Webhook-Fehler: HTTP 500");
  // Three of the five runs had something to send. The two with an empty history showed no banner.
  EXPECT_EQ(parloom::testing::wait_for_json_lines(notifications, 3).size(), 3u);
}

// The export writes a file even when there is nothing to report, with a fixed sentence in place of
// the summary. It leaves the marker alone, so exporting does not delay the scheduled digest.
TEST_F(Digest, MarkdownExportIntoDownloads) {
  parloom::testing::CommandHarness harness;
  auto answer = harness.call("export_digest_markdown");
  ASSERT_TRUE(answer) << answer.error();
  fs::path path = answer->get<std::string>();
  EXPECT_EQ(path.parent_path(), engine.home.path() / "Downloads");
  EXPECT_TRUE(path.filename().string().starts_with("parloom-rueckblick-"));
  EXPECT_EQ(read_file(path), "# Parloom Wochenrückblick\n\nNichts Neues in diesem Zeitraum.\n");
  EXPECT_FALSE(fs::exists(last_run_path()));

  history({push("ok", static_cast<std::uint64_t>(core::now_epoch_seconds()) * 1000)});
  settings([](settings::Settings& s) { s.digest_frequency = "daily"; });
  // No switch is set here, so the block in the result also shows that contradictions are included
  // by default.
  contradictions(3);
  answer = harness.call("export_digest_markdown");
  ASSERT_TRUE(answer);
  EXPECT_EQ(read_file(answer->get<std::string>()), "# Parloom Tagesrückblick\n\n1 neue Notiz heute. · 3 Widersprueche\n");

  // The folder has to go first, since a file cannot be written where a folder stands. With the
  // file in its place the export has nowhere to write and must answer with an error.
  fs::remove_all(engine.home.path() / "Downloads");
  engine.home.write("Downloads", "a file in the way");
  answer = harness.call("export_digest_markdown");
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
}

// The status hands out what is stored without judging it: "monthly" is returned as it is, although
// the summary treats such a value as weekly. Comparing the dumped text also fixes the order of the
// members.
TEST_F(Digest, StatusOfTheSettingAndTheLastRun) {
  parloom::testing::CommandHarness harness;
  EXPECT_EQ(harness.call("digest_status")->dump(), R"({"enabled":false,"last_run":null,"frequency":"weekly"})");
  settings([](settings::Settings& s) {
    s.digest_enabled = true;
    s.digest_frequency = "monthly";
  });
  last_run("-12");
  EXPECT_EQ(harness.call("digest_status")->dump(), R"({"enabled":true,"last_run":-12,"frequency":"monthly"})");
}

TEST_F(Digest, TheThreadChecksEachInterval) {
  settings([](settings::Settings& s) { s.digest_enabled = true; });
  core::Services services;
  start_scheduler(app, services, {.interval = std::chrono::milliseconds(50)});
  // Gives the thread up to five seconds. Without a marker its first check writes the baseline,
  // which is the sign that it ran.
  for (int i = 0; i < 500 && !read_last_run(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(read_last_run()) << "the baseline of the first check";
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));
}

TEST_F(Digest, TheThreadLeavesItsSleepAtAStop) {
  settings([](settings::Settings& s) { s.digest_enabled = true; });
  core::Services services;
  // An hour's interval: only a sleep that a stop ends lets the thread go within the grace.
  start_scheduler(app, services, {.interval = std::chrono::hours(1)});
  // Succeeds only if the thread has ended within two seconds, so the stop must cut the hour's
  // sleep short.
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));
  EXPECT_FALSE(read_last_run()) << "stopped before the first check";
}

}  // namespace
}  // namespace parloom::digest
