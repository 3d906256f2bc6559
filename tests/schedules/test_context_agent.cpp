/*
 * Tests the agent that watches the window in front, asks the engine for notes about it, caches the
 * answer and shows a banner when notes came back. Pure helpers come first, then single polls, then
 * the agent's own thread. A poll gets its settings, time and window from the test, so the stepwise
 * tests can jump through seconds without waiting. What one poll leaves for the next lies in the
 * fixture's Memory, so the order of polls decides each result. The thread tests instead store
 * settings in the file, and the first waits in real time for the cache to appear and to go.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "schedules/context_agent.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scripted_engine.h"

namespace parloom::context_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;

// The script answers with bundle id, app name and title on separate lines. The name is the one
// line that must not be empty: without it there is no window, while an empty id or title is
// accepted. Blanks around each part are trimmed, and whatever follows the second line belongs to
// the title, so a title with a line break keeps it.
TEST(ContextAgent, FrontmostWindowFromTheScriptsThreeLines) {
  struct Case {
    std::string output;
    // Bundle id and label. The label is name and title joined by a dash, or the name alone when
    // the title is empty.
    std::optional<std::pair<std::string, std::string>> window;
  };
  const std::vector<Case> cases = {
      {"com.apple.mail\nMail\nInbox\n", std::pair{"com.apple.mail", "Mail — Inbox"}},
      {"\nFinder\n\n", std::pair{"", "Finder"}},
      {"  id \n App \n  Titel  \n", std::pair{"id", "App — Titel"}},
      {"id\nApp\nZeile 1\nZeile 2\n", std::pair{"id", "App — Zeile 1\nZeile 2"}},
      {"id\nApp", std::pair{"id", "App"}},
      {"id\n\nTitel\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto window = parse_frontmost(c.output);
    // Must stop the test on a mismatch, because the comparison below dereferences c.window as soon
    // as the parsed window has a value.
    ASSERT_EQ(window.has_value(), c.window.has_value()) << c.output;
    if (window) {
      EXPECT_EQ(std::pair(window->bundle_id, window->label), *c.window) << c.output;
    }
  }
}

// The bundle id decides whether a window is Parloom's own. The label helps only when the id is
// empty, and then it must be the whole name in any case: "PARLOOM" matches, "Parloom —
// Einstellungen" does not, and a foreign id wins over a matching label.
TEST(ContextAgent, OwnWindowsBlockedAppsAndTheInterval) {
  EXPECT_TRUE(is_own_app("de.halvard.Parloom", "Parloom — Einstellungen"));
  EXPECT_TRUE(is_own_app("", "PARLOOM"));
  EXPECT_FALSE(is_own_app("", "Parloom — Einstellungen"));
  EXPECT_FALSE(is_own_app("com.apple.mail", "parloom"));
  const settings::Settings defaults;
  // Entries are compared without regard to case but in full, so neither a shorter id nor an empty
  // one matches.
  EXPECT_TRUE(is_blocked("COM.Bitwarden.desktop", defaults.context_agent_blacklist));
  EXPECT_FALSE(is_blocked("com.bitwarden", defaults.context_agent_blacklist)) << "whole entries only";
  EXPECT_FALSE(is_blocked("", defaults.context_agent_blacklist));
  // Pairs of configured value and seconds used. The result stays within 1 to 10: 0 is raised to 1,
  // 60 is cut to 10, and 3 passes unchanged.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals = {{0, 1}, {1, 1}, {3, 3}, {10, 10}, {60, 10}};
  for (const auto& [configured, seconds] : intervals) EXPECT_EQ(interval_seconds(configured), seconds) << configured;
}

// The shortcut hint depends on the chip being enabled and quotes the configured keys, here first
// the default and then a changed one. The noun is the same for every count, so one note also reads
// "1 Notizen".
TEST(ContextAgent, NotificationTextNamesTheChipShortcutWhenItIsOn) {
  settings::Settings s;
  EXPECT_EQ(notification_text(3, "Mail — Inbox", s), "3 Notizen zu ›Mail — Inbox‹");
  EXPECT_EQ(notification_text(1, "Mail", s), "1 Notizen zu ›Mail‹");
  s.context_chip_enabled = true;
  EXPECT_EQ(notification_text(3, "Mail — Inbox", s), "3 Notizen zu ›Mail — Inbox‹ — ctrl+alt+c für Details");
  s.context_chip_shortcut = "cmd+shift+k";
  EXPECT_EQ(notification_text(2, "X", s), "2 Notizen zu ›X‹ — cmd+shift+k für Details");
}

// The window in front comes from the osascript stand-in's window file (read directly by the
// stepwise polls, so that no step waits for a program to start; through osascript by the
// agent's thread), the notes from the scripted engine, and every banner goes to a log.
struct Agent : ::testing::Test {
  // Declared before the two paths, which are built from its home folder; members are initialised
  // in the order of their declaration.
  parloom::testing::ScriptedEngine engine;
  parloom::testing::RecordingAppHandle app;
  fs::path front_file = engine.home.path() / "front.txt";
  fs::path notifications = engine.home.path() / "notify.jsonl";
  // Handed straight to the polls and not stored, so a change in the settings file does not reach
  // the stepwise tests.
  settings::Settings on;
  // Carries the candidate, the last label asked about and the last one notified from poll to poll.
  // Assigning {} makes the next poll behave like the first.
  Memory memory;

  // Leaves each test with the agent switched on, profile "b" selected and an answer of three
  // notes, so a window that settles ends in a banner unless the test scripts another answer.
  Agent() {
    engine.profiles({{"a", "A"}, {"b", "B"}}, "b");
    engine.env.set("PARLOOM_STANDIN_FRONT_FILE", front_file.string());
    engine.env.set("PARLOOM_STANDIN_NOTIFY_LOG", notifications.string());
    on.context_agent_enabled = true;
    on.default_gbrain = "b";
    notes(3);
  }

  // Writes the three lines the script would print. The stream is a temporary, so the file is
  // closed, and its content complete, before the next poll reads it.
  void front(const std::string& bundle, const std::string& name, const std::string& title = "") {
    std::ofstream(front_file, std::ios::binary) << bundle << "\n" << name << "\n" << title;
  }
  // Scripts a well-formed answer with this many notes. With 0 the engine is still asked
  // successfully, but there is nothing to notify about.
  void notes(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back({{"slug", "s" + std::to_string(i)}});
    // The answer is dumped to text first, because the engine's plan holds the program's output as
    // a string.
    engine.answer("b", {{"stdout", json({{"context", "ctx"}, {"notes", list}, {"errors", json::array()}}).dump()}});
  }
  // Labels from the engine's call log, in the order of the calls. It also checks that each call
  // used the flag and the selected profile, so a test that compares labels checks both as well.
  std::vector<std::string> asked() const {
    std::vector<std::string> labels;
    for (const auto& call : engine.calls()) {
      EXPECT_EQ(call["argv"][0], "--context-for");
      EXPECT_EQ(call["url"], "kb:b");
      labels.push_back(call["argv"][1]);
    }
    return labels;
  }
  // The window the stand-in would answer with, as the agent reads its answer.
  std::optional<Window> window_in_front() const {
    std::string answer;
    // A missing file counts as no window; tests take the window away by deleting it.
    if (core::read_file(front_file, answer) != core::ReadOutcome::ok) return std::nullopt;
    return parse_frontmost(answer);
  }
  // One poll at a chosen time in milliseconds. Times within a test must be given in rising order,
  // as the settling time is the distance to an earlier poll.
  Pass at(std::int64_t ms) { return poll_once(app, memory, on, ms, [this] { return window_in_front(); }); }
};

// The waiting time is counted from the poll that first saw the window, with the limit included:
// 999 ms is still settling, 1000 ms is enough. A later poll with the same label does not call the
// engine again.
TEST_F(Agent, AWindowIsAskedAboutOnceItHasStayedASecond) {
  front("com.apple.mail", "Mail", "Inbox");
  EXPECT_EQ(at(0), Pass::new_candidate);
  EXPECT_EQ(at(999), Pass::settling);
  EXPECT_EQ(at(1000), Pass::notified);
  EXPECT_EQ(at(2000), Pass::asked_before);
  EXPECT_EQ(asked(), std::vector<std::string>{"Mail — Inbox"});
  const auto cache = json::parse(read_file(cache_path()));
  // The library's plain json sorts members by name and dumps without spaces, so equality with its
  // own dump proves both properties of the file.
  EXPECT_EQ(read_file(cache_path()), cache.dump()) << "compact, members sorted";
  EXPECT_EQ(cache["topic"], "Mail — Inbox");
  EXPECT_EQ(cache["context"], "ctx");
  EXPECT_EQ(cache["errors"], json::array());
  EXPECT_EQ(cache["notes"].size(), 3u);
  EXPECT_GT(cache["cached_at"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(read_file(cache_path()).starts_with(R"({"cached_at":)"));
  // The banner is logged by a separate program, which may finish after the poll has returned, so
  // the test has to wait for the line.
  const auto banners = parloom::testing::wait_for_json_lines(notifications, 1);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0], json({{"title", "Parloom"}, {"body", "3 Notizen zu ›Mail — Inbox‹"}, {"sound", nullptr}}));
}

// Each case is a timeline of windows and expected results, followed by the labels the engine must
// have seen. A poll that finds no window or an ignored one leaves the candidate and its starting
// time alone; another ordinary window replaces the candidate and starts the second anew.
TEST_F(Agent, ScriptedPolls) {
  struct Step {
    std::optional<std::array<std::string, 3>> window;  // none: no window in front
    std::int64_t ms;
    Pass pass;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> asked;
  };
  using W = std::array<std::string, 3>;
  // Bundle id, app name, title, in the order front() takes them.
  const W mail{"com.apple.mail", "Mail", "Inbox"};
  const W notes_app{"com.apple.Notes", "Notizen", ""};
  const W vault{"COM.BITWARDEN.DESKTOP", "Bitwarden", "Tresor"};
  const W own{"de.halvard.parloom", "Parloom", "Einstellungen"};
  // In the A, B, A case mail is asked at 1000, the other app is a candidate from 2000 but never
  // stays a second, and mail has settled again at 4000. Its label is still the last one asked, so
  // no call follows. In the last case mail is first seen at 100 and found again at 1300, 1200 ms
  // later, so the gap without a window did not restart the count.
  const std::vector<Case> cases = {
      {"an empty title gives the app's name",
       {{notes_app, 0, Pass::new_candidate}, {notes_app, 1000, Pass::notified}},
       {"Notizen"}},
      {"a blocked app in between does not disturb the candidate",
       {{mail, 0, Pass::new_candidate}, {vault, 500, Pass::ignored}, {mail, 1000, Pass::notified}},
       {"Mail — Inbox"}},
      {"nor does Parloom itself",
       {{mail, 0, Pass::new_candidate}, {own, 500, Pass::ignored}, {mail, 1500, Pass::notified}, {own, 9000, Pass::ignored}},
       {"Mail — Inbox"}},
      {"A, B, A: A was asked last, so not again",
       {{mail, 0, Pass::new_candidate}, {mail, 1000, Pass::notified}, {notes_app, 2000, Pass::new_candidate},
        {mail, 3000, Pass::new_candidate}, {mail, 4000, Pass::asked_before}},
       {"Mail — Inbox"}},
      {"no window: nothing",
       {{std::nullopt, 0, Pass::no_window}, {mail, 100, Pass::new_candidate}, {std::nullopt, 1200, Pass::no_window},
        {mail, 1300, Pass::notified}},
       {"Mail — Inbox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    memory = {};
    // The call log grows over the whole test. Without removing it, asked() would also return the
    // labels of earlier cases.
    fs::remove(engine.home.path() / "calls.jsonl");
    for (const auto& step : c.steps) {
      if (step.window) {
        front((*step.window)[0], (*step.window)[1], (*step.window)[2]);
      } else {
        fs::remove(front_file);
      }
      EXPECT_EQ(at(step.ms), step.pass) << step.ms;
    }
    EXPECT_EQ(asked(), c.asked);
  }
}

// The last label asked and the last label notified are remembered apart. After mail and then
// Notizen, mail differs from the last one asked, so the engine is called again, but it is still
// the last one notified, so no second banner appears.
TEST_F(Agent, BackToTheLastNotifiedWindowAsksAgainButNotifiesOnce) {
  front("com.apple.mail", "Mail", "Inbox");
  at(0);
  EXPECT_EQ(at(1000), Pass::notified);
  // Without notes the next window is asked about but not notified, which leaves mail as the last
  // notified label.
  notes(0);
  front("com.apple.Notes", "Notizen");
  at(2000);
  EXPECT_EQ(at(3000), Pass::asked);
  notes(2);
  front("com.apple.mail", "Mail", "Inbox");
  // Removed so that the file read below can only come from the second question about mail.
  fs::remove(cache_path());
  at(4000);
  EXPECT_EQ(at(5000), Pass::asked);
  EXPECT_EQ(json::parse(read_file(cache_path()))["notes"].size(), 2u) << "the cache is rewritten";
  EXPECT_EQ(asked(), (std::vector<std::string>{"Mail — Inbox", "Notizen", "Mail — Inbox"}));
  // Has to come before the count: a surplus banner still on its way would otherwise be missed.
  EXPECT_TRUE(parloom::testing::children_ended()) << "every banner's runner is done";
  EXPECT_EQ(parloom::testing::wait_for_json_lines(notifications, 1).size(), 1u);
}

TEST_F(Agent, AnswersWithoutNotesOrWithAFailureNotifyNothing) {
  front("com.apple.mail", "Mail", "Inbox");
  // Missing or empty notes are a valid answer. Output that is not JSON fails, and so does a
  // non-zero exit, even when the output holds notes.
  const std::vector<std::pair<json, Pass>> answers = {
      {{{"stdout", R"({"context":null,"notes":[],"errors":["x"]})"}}, Pass::asked},
      {{{"stdout", R"({"context":"c"})"}}, Pass::asked},
      {{{"stdout", "kein json"}}, Pass::failed},
      {{{"stdout", R"({"notes":[1]})"}, {"exit", 1}}, Pass::failed},
  };
  for (const auto& [plan, pass] : answers) {
    SCOPED_TRACE(plan.dump());
    // All answers use the same label, so without a fresh memory the second one would end as
    // asked_before.
    memory = {};
    fs::remove(cache_path());
    engine.answer("b", plan);
    EXPECT_EQ(at(0), Pass::new_candidate);
    EXPECT_EQ(at(1000), pass);
    EXPECT_EQ(at(2000), Pass::asked_before) << "a failed label counts as asked";
    // A failed question writes no cache; an answer without notes does.
    EXPECT_EQ(fs::exists(cache_path()), pass == Pass::asked);
  }
  engine.answer("b", {{"stdout", R"({"context":"c"})"}});
  memory = {};
  at(0);
  at(1000);
  // Compares from the context member on, because cached_at before it changes with the clock.
  // Members the engine left out are stored as null.
  EXPECT_EQ(read_file(cache_path()).substr(read_file(cache_path()).find(",\"context")),
            R"(,"context":"c","errors":null,"notes":null,"topic":"Mail — Inbox"})");
  EXPECT_TRUE(parloom::testing::children_ended()) << "every banner's runner is done";
  EXPECT_FALSE(fs::exists(notifications));
}

TEST_F(Agent, TheEnginesAnswerOrWhyNot) {
  // A label that starts with a dash must arrive unchanged as the argument after the flag.
  EXPECT_EQ(run_context_for(app, "b", "-Mail — Inbox")->at("context"), "ctx");
  EXPECT_EQ(engine.calls().back()["argv"], json({"--context-for", "-Mail — Inbox"}));
  // The exit status decides, although "{}" is valid JSON. The long stderr is more than a pipe
  // usually holds, so the call could hang if nobody took that output off.
  engine.answer("b", {{"stdout", "{}"}, {"stderr", std::string(200000, 'e')}, {"exit", 4}});
  EXPECT_EQ(run_context_for(app, "b", "x"), std::unexpected(std::string("Kontext-Anfrage fehlgeschlagen")));
  engine.answer("b", {{"stdout", "nope"}});
  const auto broken = run_context_for(app, "b", "x");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  // Blanks around the answer are accepted, and it need not be an object.
  engine.answer("b", {{"stdout", " [1] \n"}});
  EXPECT_EQ(run_context_for(app, "b", "x"), json::array({1}));
}

// The cache goes at the first poll that finds the agent off, and again only after a poll that
// found it on. The polls here pass no window source, so they use the agent's own.
TEST_F(Agent, SwitchingOffDeletesTheCacheOncePerSwitch) {
  const auto cache = [&] { engine.home.write(fs::relative(cache_path(), engine.home.path()), "{}"); };
  settings::Settings off = on;
  off.context_agent_enabled = false;
  cache();
  EXPECT_EQ(poll_once(app, memory, off, 0), Pass::off);
  EXPECT_FALSE(fs::exists(cache_path())) << "at start, when it is off";
  cache();
  EXPECT_EQ(poll_once(app, memory, off, 10), Pass::off);
  EXPECT_TRUE(fs::exists(cache_path())) << "not again while it stays off";
  fs::remove(front_file);
  // This poll with the agent on is what makes the next one count as a new switch-off.
  EXPECT_EQ(poll_once(app, memory, on, 20), Pass::no_window);
  EXPECT_EQ(poll_once(app, memory, off, 30), Pass::off);
  EXPECT_FALSE(fs::exists(cache_path())) << "switched off again";
}

// Settings reach the thread through the file alone: it notices the change below without a restart.
// The interval of 0 is raised to 1, which the shortened second turns into 300 ms.
TEST_F(Agent, TheThreadPollsEachInterval) {
  front("com.apple.mail", "Mail", "Inbox");
  settings::Settings stored = settings::load();
  stored.context_agent_enabled = true;
  stored.context_agent_interval = 0;  // one "second" of 300 ms
  ASSERT_TRUE(settings::write_settings_file(stored));
  core::Services services;
  start(app, services, {.second = std::chrono::milliseconds(300)});
  // Waits up to ten seconds but leaves as soon as the cache exists, so a slow machine does not
  // fail the test.
  for (int i = 0; i < 1000 && !fs::exists(cache_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(cache_path()));
  stored.context_agent_enabled = false;
  ASSERT_TRUE(settings::write_settings_file(stored));
  for (int i = 0; i < 1000 && fs::exists(cache_path()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(cache_path())) << "switched off: the cache goes within an interval";
  // Stopped before the calls are counted, so no further poll can add one.
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));
  EXPECT_EQ(asked(), std::vector<std::string>{"Mail — Inbox"});
}

TEST_F(Agent, TheThreadLeavesItsSleepAtAStop) {
  front("com.apple.mail", "Mail", "Inbox");
  settings::Settings stored = settings::load();
  stored.context_agent_enabled = true;
  ASSERT_TRUE(settings::write_settings_file(stored));
  core::Services services;
  // A "second" of an hour: only a sleep that a stop ends lets the thread go within the grace.
  start(app, services, {.second = std::chrono::hours(1)});
  // The result is true only if the thread ended within the two seconds.
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));
  EXPECT_TRUE(asked().empty()) << "stopped before the first poll";
}

}  // namespace
}  // namespace parloom::context_agent
