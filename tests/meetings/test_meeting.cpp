#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "core/files.h"
#include "core/utf8.h"
#include "meetings/meeting.h"
#include "support/commands.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::meeting {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::CommandHarness;
using parloom::testing::json_lines;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;
using Names = std::vector<std::string>;
using namespace std::chrono_literals;

const fs::path stand_ins = fs::path(PARLOOM_SOURCE_DIR) / "stand-ins";


// ---- reading the Calendar scripts' output -----------------------------------------------------

TEST(CalendarLines, EachUpcomingLineGivesItsSecondsAndEventOrNothing) {
  using Parsed = std::optional<std::pair<std::int64_t, UpcomingEvent>>;
  const auto event = [](std::int64_t s, std::string title, std::string when, Names names) -> Parsed {
    return std::pair{s, UpcomingEvent{std::move(title), std::move(when), std::move(names)}};
  };
  const std::vector<std::tuple<const char*, std::string, Parsed>> cases = {
      {"all four fields", "Review\t5400\t03.03.26 14:00\tAnna||Ben||", event(5400, "Review", "03.03.26 14:00", {"Anna", "Ben"})},
      {"fields trimmed, the line itself is not", "  Review \t 42 \t 03.03.26 14:00 \t Anna || ",
       event(42, "Review", "03.03.26 14:00", {"Anna"})},
      {"a leading plus sign", "R\t+90\tw\t", event(90, "R", "w", {})},
      {"negative seconds", "R\t-3600\tw\t", event(-3600, "R", "w", {})},
      {"the largest 64-bit number", "R\t9223372036854775807\tw\t", event(INT64_MAX, "R", "w", {})},
      {"no date field", "R\t5", event(5, "R", "", {})},
      {"blank names dropped, duplicates kept", "R\t5\tw\tAnna||   ||Anna||", event(5, "R", "w", {"Anna", "Anna"})},
      {"the last field keeps further tabs", "R\t5\tw\tAnna||\tBen||", event(5, "R", "w", {"Anna", "Ben"})},
      {"a title cut at its tab, the rest a number", "Plan\t2026\t10\tw", event(2026, "Plan", "10", {"w"})},
      {"a title cut at its tab, the rest text", "Plan\tQ3\t10\tw", std::nullopt},
      {"empty seconds", "R\t\tw\t", std::nullopt},
      {"a lone minus", "R\t-\tw\t", std::nullopt},
      {"a lone plus", "R\t+\tw\t", std::nullopt},
      {"two signs", "R\t+-5\tw\t", std::nullopt},
      {"a decimal point", "R\t1.5\tw\t", std::nullopt},
      {"an overflow", "R\t9223372036854775808\tw\t", std::nullopt},
      {"no seconds field", "Review", std::nullopt},
      {"an empty title", " \t5\tw\tAnna||", std::nullopt},
  };
  for (const auto& [what, line, expected] : cases) {
    SCOPED_TRACE(what);
    const Parsed parsed = parse_calendar_list_line(line);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->first, expected->first);
    EXPECT_EQ(core::codec::encode(parsed->second), core::codec::encode(expected->second));
  }
}

TEST(CalendarLines, TheCurrentEventIsTheFirstNonBlankLine) {
  const std::vector<std::tuple<const char*, std::string, std::optional<CalendarEvent>>> cases = {
      {"blank lines first, later lines ignored", "\n   \r\nWeekly Sync\tAnna||  ||Ben||\nOther\tX||\n",
       CalendarEvent{"Weekly Sync", {"Anna", "Ben"}}},
      {"a title and a tab only", "Solo\t\n", CalendarEvent{"Solo", {}}},
      {"no tab at all", "  Solo  ", CalendarEvent{"Solo", {}}},
      {"a carriage return before the line feed", "Sync\tAnna||\r\n", CalendarEvent{"Sync", {"Anna"}}},
      {"a tab in the title: its rest becomes participant text", "Plan\tQ3\tAnna||",
       CalendarEvent{"Plan", {"Q3\tAnna"}}},
      {"an empty title before the attendees is no event", "\t Anna||\nLater\tBen||\n", std::nullopt},
      {"blanks before the title", "  Sync \t Anna||", CalendarEvent{"Sync", {"Anna"}}},
      {"nothing printed", "", std::nullopt},
      {"only blank lines", "\n \n\t\n", std::nullopt},
  };
  for (const auto& [what, output, expected] : cases) {
    SCOPED_TRACE(what);
    const auto parsed = parse_current_event(output);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      EXPECT_EQ(core::codec::encode(*parsed), core::codec::encode(*expected));
    }
  }
}

TEST(CalendarLines, UpcomingEventsAreTheFifteenSoonestInAStableOrder) {
  std::string output = "kaputt\nR\tx\tw\t\n";
  for (int i = 20; i >= 1; --i) output += "E" + std::to_string(i) + "\t" + std::to_string(i * 60) + "\tw\t\n";
  output += "Same A\t120\tw\t\nSame B\t120\tw\t\n";
  const auto events = parse_upcoming_events(output);
  ASSERT_EQ(events.size(), 15U);
  Names titles;
  for (const auto& e : events) titles.push_back(e.title);
  EXPECT_EQ(titles, (Names{"E1", "E2", "Same A", "Same B", "E3", "E4", "E5", "E6", "E7", "E8", "E9",
                           "E10", "E11", "E12", "E13"}));
  EXPECT_EQ(core::codec::encode(events.front()).dump(), R"({"title":"E1","when":"w","participants":[]})");
}

// ---- Calendar through the osascript stand-in --------------------------------------------------

class Calendar : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", (stand_ins / "bin").string());
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.jsonl").string());
    env_.unset("PARLOOM_STANDIN_CALENDAR_MODE");
    env_.unset("PARLOOM_STANDIN_CALENDAR");
  }
  void fixture(const json& calendars) {
    env_.set("PARLOOM_STANDIN_CALENDAR", home_.write("calendar.json", json{{"calendars", calendars}}.dump()).string());
  }
  void raw_fixture(const std::string& bytes) {
    env_.set("PARLOOM_STANDIN_CALENDAR", home_.write("calendar.txt", bytes).string());
    env_.set("PARLOOM_STANDIN_CALENDAR_MODE", "raw");
  }
  static Names titles(const std::vector<UpcomingEvent>& events) {
    Names out;
    for (const auto& e : events) out.push_back(e.title);
    return out;
  }

  TempHome home_;
  ScopedEnv env_;
};

TEST_F(Calendar, NowIsWhatRunsOrStartsWithinTwoHoursAndTheWeekWhatStartsLater) {
  fixture(json::array(
      {{{"name", "Arbeit"},
        {"events",
         {{{"title", "Läuft seit einer Stunde"}, {"start", -3600}, {"end", 3600}, {"attendees", {"Anna", " ", "Ben"}}},
          {{"title", "In 90 Minuten"}, {"start", 5400}, {"attendees", {"Chris"}}}}}},
       {{"name", "Privat"}, {"events", {{{"title", "Morgen"}, {"start", 86400}, {"attendees", json::array()}}}}}}));
  const auto now = current_calendar_event();
  ASSERT_TRUE(now);
  EXPECT_EQ(core::codec::encode(*now).dump(), R"({"title":"Läuft seit einer Stunde","participants":["Anna","Ben"]})");

  const auto week = upcoming_calendar_events();
  EXPECT_EQ(titles(week), (Names{"In 90 Minuten", "Morgen"}));
  EXPECT_EQ(week[0].participants, (Names{"Chris"}));
  EXPECT_FALSE(week[0].when.empty());

  // Both scripts go to osascript whole, as one -e argument; the week's is the run handler.
  const auto runs = json_lines(home_.path() / "tools.jsonl");
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_EQ(runs[0]["argv"], (Names{"-e", current_event_script()}));
  EXPECT_EQ(runs[1]["argv"], (Names{"-e", upcoming_events_script()}));
  EXPECT_TRUE(upcoming_events_script().starts_with("on run argv\n"));
}

TEST_F(Calendar, EveryFailureIsNoEventAndAnEmptyList) {
  fixture(json::array({{{"name", "A"}, {"events", {{{"title", "X"}, {"start", 60}, {"attendees", {"Anna"}}}}}}}));
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"no permission", [&] { env_.set("PARLOOM_STANDIN_CALENDAR_MODE", "denied"); }},
      {"output that is not UTF-8", [&] { env_.set("PARLOOM_STANDIN_CALENDAR_MODE", "invalid-utf8"); }},
      {"no Calendar data at all", [&] { env_.unset("PARLOOM_STANDIN_CALENDAR"); }},
      {"osascript missing", [&] { env_.set("PARLOOM_TOOLS_DIR", home_.path().string()); }},
  };
  for (const auto& [what, arrange] : cases) {
    SCOPED_TRACE(what);
    arrange();
    EXPECT_FALSE(current_calendar_event());
    EXPECT_TRUE(upcoming_calendar_events().empty());
  }
}

TEST_F(Calendar, AHangingScriptIsKilledAtItsDeadline) {
  env_.set("PARLOOM_STANDIN_CALENDAR_MODE", "hang");
  const auto children = parloom::testing::own_children();
  const auto spawned = core::spawned_processes();
  EXPECT_FALSE(current_calendar_event(300ms));
  EXPECT_TRUE(parloom::testing::new_children(children).empty()) << "the script was killed and reaped before the call returned";
  EXPECT_TRUE(upcoming_calendar_events(300ms).empty());
  EXPECT_TRUE(parloom::testing::new_children(children).empty()) << "the script was killed and reaped before the call returned";
  EXPECT_EQ(core::spawned_processes(), spawned + 2) << "both scripts ran";
  EXPECT_EQ(core::limits::calendar_now, 12s);
  EXPECT_EQ(core::limits::calendar_week, 15s);
}

TEST_F(Calendar, OutputOfMoreThanAPipeBufferIsReadWhileTheScriptRuns) {
  fixture(json::array({{{"name", "A"}, {"events", {{{"title", "Jetzt"}, {"start", 0}, {"attendees", {"Anna"}}},
                                                  {{"title", "Bald"}, {"start", 30}, {"attendees", json::array()}}}}}}));
  env_.set("PARLOOM_STANDIN_CALENDAR_MODE", "huge");
  const auto now = current_calendar_event();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->title, "Jetzt");
  const auto week = upcoming_calendar_events();
  ASSERT_EQ(week.size(), 15U);
  EXPECT_EQ(week[0].title, "Jetzt");
  EXPECT_EQ(week[1].title, "Bald");
}

TEST_F(Calendar, TheScriptsOutputIsReadAsItIsWhateverTheExitStatus) {
  raw_fixture("\n\nPlan\tQ3\tAnna||\nB\t10\tw\tBen||\nA\t10\tw\t\n");
  const auto now = current_calendar_event();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->participants, (Names{"Q3\tAnna"}));
  EXPECT_EQ(titles(upcoming_calendar_events()), (Names{"B", "A"}));
}

// ---- commands ---------------------------------------------------------------------------------

class MeetingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", (stand_ins / "bin").string());
    env_.set("TMPDIR", temp_.string());
    fs::create_directories(temp_);
    env_.set("FERRYDOCK_PYTHON", "python3");
    env_.set("FERRYDOCK_SCRIPT", (stand_ins / "engine/ferry_dock.py").string());
    env_.set("FERRYDOCK_STORE_DIR", (home_.path() / "brains").string());
    env_.set("FERRYDOCK_CALL_LOG", call_log_.string());
    env_.unset("FERRYDOCK_SCENARIO");
    env_.unset("FERRYDOCK_SCENARIO_FLAGS");
    env_.unset("PARLOOM_STANDIN_CALENDAR");
    env_.unset("PARLOOM_STANDIN_CALENDAR_MODE");
  }
  std::vector<json> engine_calls() const { return fs::exists(call_log_) ? json_lines(call_log_) : std::vector<json>{}; }
  // An engine of the test's own, for answers the stand-in does not give; it reads its input first.
  void use_engine(const std::string& body) {
    const auto script = home_.write("engine.py", "import sys\nsys.stdin.buffer.read()\n" + body);
    env_.set("FERRYDOCK_SCRIPT", script.string());
  }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(temp_)) out.push_back(entry.path());
    return out;
  }

  TempHome home_;
  ScopedEnv env_;
  fs::path temp_ = home_.path() / "tmp";
  fs::path call_log_ = home_.path() / "engine-calls.jsonl";
  CommandHarness harness_;
};

TEST_F(MeetingCommands, CalendarQueriesAnswerRecordsNullOrAList) {
  EXPECT_EQ(harness_.call("current_calendar_event"), core::ipc::Value(nullptr));
  EXPECT_EQ(harness_.call("upcoming_calendar_events"), core::ipc::Value::array());
  env_.set("PARLOOM_STANDIN_CALENDAR",
           home_.write("cal.json", R"({"calendars":[{"name":"A","events":[{"title":"Sync","start":60,"attendees":["Anna"]}]}]})").string());
  const auto now = harness_.call("current_calendar_event");
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->dump(), R"({"title":"Sync","participants":["Anna"]})");
  const auto week = harness_.call("upcoming_calendar_events");
  ASSERT_TRUE(week) << week.error();
  ASSERT_EQ(week->size(), 1U);
  EXPECT_EQ((*week)[0]["title"], "Sync");
  Names keys;
  for (const auto& [key, value] : (*week)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Names{"title", "when", "participants"}));
}

TEST_F(MeetingCommands, StartingAMeetingOpensTheWindowThenSendsThePrefill) {
  const json args = {{"title", "Weekly Sync"}, {"participants", {"Anna", "Ben"}}};
  ASSERT_EQ(harness_.call("start_meeting_for_event", args), core::ipc::Value(nullptr));
  // Opened again: the window is shown, not built twice.
  ASSERT_EQ(harness_.call("start_meeting_for_event", {{"title", ""}, {"participants", json::array()}}),
            core::ipc::Value(nullptr));
  EXPECT_EQ(harness_.app.calls(), (Names{"build meeting", "emit meeting-prefill", "show meeting", "unminimize meeting",
                                         "focus meeting", "emit meeting-prefill"}));
  const auto events = harness_.app.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(core::to_json_text(events[0].payload), R"({"participants":["Anna","Ben"],"title":"Weekly Sync"})");
  EXPECT_EQ(core::to_json_text(events[1].payload), R"({"participants":[],"title":""})");

  const auto bad = harness_.call("start_meeting_for_event", {{"title", "X"}, {"participants", {"Anna", 5}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("participants"), std::string::npos) << bad.error();
}

// ---- engine runs: readings --------------------------------------------------------------------

TEST(EngineReadings, EngineErrorTakesTheErrorObjectWholeElse300Characters) {
  const std::string plain(500, 'p');
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"an EngineError", "\n{\"error\":\"Gbrain nicht erreichbar\"}\n", "Gbrain nicht erreichbar"},
      {"an EngineError with an empty text", "{\"error\":\"\"}", ""},
      {"an EngineError longer than 300", "{\"error\":\"" + plain + "\"}", plain},
      {"an error member that is no text", "{\"error\":5}", "{\"error\":5}"},
      {"JSON that is no object", "\"x\"", "\"x\""},
      {"500 characters of plain text", "  " + plain + "\n", plain.substr(0, 300)},
      {"characters, not bytes", std::string(299, 'x') + "äöü", std::string(299, 'x') + "ä"},
      {"nothing on stderr", "", ""},
  };
  for (const auto& [what, err, expected] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(engine_error(err), expected);
  }
}

TEST(EngineReadings, AttachmentResultKeepsOnlyMembersOfTheirOwnType) {
  const std::vector<std::tuple<const char*, json, std::string>> cases = {
      {"every member", {{"slug", "a"}, {"name", "a.pdf"}, {"chars", 1200}, {"method", "pdf"}, {"x", 1}},
       R"({"slug":"a","name":"a.pdf","chars":1200,"method":"pdf"})"},
      {"a negative count", {{"slug", "a"}, {"chars", -3}}, R"({"slug":"a","name":"","chars":0,"method":""})"},
      {"a fraction", {{"chars", 2.5}}, R"({"slug":"","name":"","chars":0,"method":""})"},
      {"a count as text", {{"chars", "12"}}, R"({"slug":"","name":"","chars":0,"method":""})"},
      {"a count beyond 32 bits", {{"chars", 5000000000ULL}}, R"({"slug":"","name":"","chars":5000000000,"method":""})"},
      {"texts of other types", {{"slug", 5}, {"name", nullptr}, {"method", {"x"}}},
       R"({"slug":"","name":"","chars":0,"method":""})"},
      {"an answer that is no object", json::array({1, 2}), R"({"slug":"","name":"","chars":0,"method":""})"},
  };
  for (const auto& [what, answer, expected] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(core::codec::encode(attachment_result(answer)).dump(), expected);
  }
}

TEST(EngineReadings, TheMeetingNoteInputHasAllSevenKeysSortedAndNoLineFeed) {
  const auto only_required = decode_payload(json{{"title", "T"}, {"body", "B"}, {"extra", 1}});
  ASSERT_TRUE(only_required) << only_required.error();
  EXPECT_EQ(meeting_note_input(*only_required),
            R"({"attachments":[],"body":"B","ended_at":"","participants":[],"started_at":"","title":"T","transcript":""})");

  const auto full = decode_payload(json{{"transcript", "Hallo\n"},
                                        {"title", "Sync \"Q3\""},
                                        {"body", "- Punkt ✓\n"},
                                        {"attachments", {{{"slug", "a"}, {"name", "a.pdf"}}, {{"slug", "b"}}}},
                                        {"participants", {"Anna", "Ben"}},
                                        {"started_at", "2026-03-02T09:00:00.000Z"},
                                        {"ended_at", "2026-03-02T10:00:00.000Z"}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(meeting_note_input(*full),
            "{\"attachments\":[{\"name\":\"a.pdf\",\"slug\":\"a\"},{\"name\":\"\",\"slug\":\"b\"}],"
            "\"body\":\"- Punkt ✓\\n\",\"ended_at\":\"2026-03-02T10:00:00.000Z\",\"participants\":[\"Anna\",\"Ben\"],"
            "\"started_at\":\"2026-03-02T09:00:00.000Z\",\"title\":\"Sync \\\"Q3\\\"\",\"transcript\":\"Hallo\\n\"}");
}

TEST(EngineReadings, APayloadWithoutItsRequiredKeysOrOfWrongTypesIsRefused) {
  const std::vector<std::tuple<const char*, json, std::string>> cases = {
      {"no title", {{"body", "B"}}, "missing field `title`"},
      {"no body", {{"title", "T"}}, "missing field `body`"},
      {"an attachment without slug", {{"title", "T"}, {"body", "B"}, {"attachments", {{{"name", "a"}}}}},
       "missing field `slug` at attachments[0]"},
      {"a transcript that is a number", {{"title", "T"}, {"body", "B"}, {"transcript", 5}},
       "invalid type: integer `5`, expected a string at transcript"},
      {"a null where a text belongs", {{"title", "T"}, {"body", "B"}, {"ended_at", nullptr}},
       "invalid type: null, expected a string at ended_at"},
      {"a participant that is no text", {{"title", "T"}, {"body", "B"}, {"participants", {"A", 1}}},
       "invalid type: integer `1`, expected a string at participants[1]"},
      {"no object", json("T"), "invalid type: string \"T\", expected struct MeetingPayload"},
  };
  for (const auto& [what, payload, expected] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(decode_payload(payload), std::unexpected(expected));
  }
}

// ---- engine runs through the stand-in engine --------------------------------------------------

TEST_F(MeetingCommands, FinalisingWritesTheNoteAndAnswersItsSlug) {
  settings::Settings s;
  s.gbrain_profiles.push_back({.id = "kb", .name = "Arbeit", .url = "kb:arbeit"});
  s.default_gbrain = "kb";
  s.llm_profiles.push_back({.id = "other", .name = "Andere", .provider = "claude", .model = "other-model"});
  s.llm_profiles.push_back({.id = "p", .name = "Claude", .provider = "claude", .model = "sonnet-test"});
  s.default_profile = "p";
  ASSERT_TRUE(settings::write_settings_file(s));

  const json payload = {{"title", "Weekly Sync"}, {"body", "Notizen"}, {"participants", {"Anna"}},
                        {"attachments", {{{"slug", "agenda"}, {"name", "agenda.md"}}}}};
  const auto answer = harness_.call("finalize_meeting", {{"payload", payload}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "weekly-sync");

  const auto calls = engine_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0]["argv"], (Names{"--push-meeting"}));
  EXPECT_EQ(calls[0]["stdin"], meeting_note_input(*decode_payload(payload)));
  EXPECT_EQ(calls[0]["env"]["GBRAIN_URL"], "kb:arbeit");
  EXPECT_EQ(calls[0]["env"]["GBRAIN_CLAUDE_MODEL"], "sonnet-test");
  const auto notes = fs::directory_iterator(home_.path() / "brains");
  const fs::path folder = notes->path();
  const std::string note = parloom::testing::read_file(folder / "weekly-sync.md");
  EXPECT_NE(note.find("[[agenda]] agenda.md"), std::string::npos) << note;
}

TEST_F(MeetingCommands, FinalisingFailuresAnswerTheEnginesOwnText) {
  const json payload = {{"title", "T"}, {"body", "B"}};
  struct Case {
    const char* what;
    const char* scenario;
    std::function<bool(const core::ipc::Answer&)> expected;
  };
  const std::vector<Case> cases = {
      {"an EngineError", "fail-json",
       [](const auto& a) { return !a && a.error() == "Stand-in-Engine: Fehler als JSON bei --push-meeting"; }},
      {"plain stderr", "fail",
       [](const auto& a) { return !a && a.error().starts_with("Stand-in-Engine: absichtlicher Fehler bei --push-meeting"); }},
      {"an empty stderr", "fail-silent", [](const auto& a) { return !a && a.error().empty(); }},
      {"success without JSON", "not-json",
       [](const auto& a) { return !a && a.error().starts_with("unerwartete Engine-Ausgabe: ") && a.error().size() > 28; }},
      {"a slug that is no text", "wrong-types", [](const auto& a) { return a && *a == ""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env_.set("FERRYDOCK_SCENARIO", c.scenario);
    const auto answer = harness_.call("finalize_meeting", {{"payload", payload}});
    EXPECT_TRUE(c.expected(answer)) << (answer ? answer->dump() : answer.error());
  }
  env_.set("FERRYDOCK_PYTHON", (home_.path() / "no-python").string());
  const auto unstartable = harness_.call("finalize_meeting", {{"payload", payload}});
  EXPECT_EQ(unstartable, std::unexpected(std::string("Engine-Start fehlgeschlagen: No such file or directory")));
}

TEST_F(MeetingCommands, AnEngineThatWritesAPipeFullBeforeReadingStillGetsTheWholeNote) {
  const std::string body(512 * 1024, 'n');
  const auto script = home_.write("engine.py",
                                  "import sys, json\n"
                                  "sys.stderr.write('e' * 300000)\nsys.stderr.flush()\n"
                                  "note = json.loads(sys.stdin.buffer.read())\n"
                                  "print(json.dumps({'slug': str(len(note['body']))}))\n");
  env_.set("FERRYDOCK_SCRIPT", script.string());
  const auto answer = harness_.call("finalize_meeting", {{"payload", {{"title", "T"}, {"body", body}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::to_string(body.size()));
}

TEST_F(MeetingCommands, ABadPayloadIsRefusedBeforeAnyEngineRuns) {
  const auto before = core::spawned_processes();
  const auto answer = harness_.call("finalize_meeting", {{"payload", {{"title", "T"}, {"body", "B"}, {"attachments", {{{"name", "a"}}}}}}});
  EXPECT_EQ(answer, std::unexpected(std::string(
                        "invalid args `payload` for command `finalize_meeting`: missing field `slug` at attachments[0]")));
  EXPECT_EQ(harness_.call("finalize_meeting", json::object()),
            std::unexpected(std::string("command finalize_meeting missing required key payload")));
  EXPECT_EQ(core::spawned_processes(), before);
}

TEST_F(MeetingCommands, AnAttachmentIsPushedAsANoteOfItsOwn) {
  const auto file = home_.write("Agenda Q3.md", "# Agenda Q3\n\nPunkte\n");
  const auto answer = harness_.call("push_meeting_attachment", {{"path", file.string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"slug":"agenda-q3","name":"Agenda Q3.md","chars":20,"method":"markdown"})");
  EXPECT_EQ(engine_calls().back()["argv"],
            (Names{"--push-file", file.string(), "--source-type", "meeting-attachment"}));

  // The path goes on as it is, even one that looks like a flag; the engine reports what it
  // cannot read.
  const auto missing = harness_.call("push_meeting_attachment", {{"path", "-gibt-es-nicht.pdf"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Datei nicht lesbar: -gibt-es-nicht.pdf")) << missing.error();
  EXPECT_EQ(engine_calls().back()["argv"][1], "-gibt-es-nicht.pdf");

  env_.set("FERRYDOCK_SCENARIO", "wrong-types");
  EXPECT_EQ(harness_.call("push_meeting_attachment", {{"path", file.string()}})->dump(),
            R"({"slug":"","name":"","chars":0,"method":""})");
  env_.set("FERRYDOCK_SCENARIO", "malformed");
  const auto garbage = harness_.call("push_meeting_attachment", {{"path", file.string()}});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("unerwartete Engine-Ausgabe: ")) << garbage.error();
}

TEST_F(MeetingCommands, APastedImageIsDescribedFromAFileThatIsGoneAfterwards) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                         0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0};
  const auto answer = harness_.call("analyze_clipboard_image", {{"bytes", png}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Bildbeschreibung (Stand-in-Engine, Meeting-Kontext): PNG-Bild, 2×1 Pixel, 29 Bytes");
  const json call = engine_calls().back();
  ASSERT_EQ(call["argv"].size(), 3U);
  EXPECT_EQ(call["argv"][0], "--analyze-image");
  EXPECT_EQ(call["argv"][2], "--meeting-context");
  const fs::path image = call["argv"][1].get<std::string>();
  EXPECT_EQ(image.parent_path(), temp_);
  EXPECT_TRUE(image.filename().string().starts_with("parloom-paste-"));
  EXPECT_EQ(image.extension(), ".png");
  EXPECT_TRUE(temp_files().empty());

  env_.set("FERRYDOCK_SCENARIO", "fail-json");
  EXPECT_EQ(harness_.call("analyze_clipboard_image", {{"bytes", png}}),
            std::unexpected(std::string("Stand-in-Engine: Fehler als JSON bei --analyze-image")));
  EXPECT_TRUE(temp_files().empty()) << "gone after a failure too";
}

TEST_F(MeetingCommands, TheImageAnswerKeepsLeadingWhiteSpaceAndTheBytesAsTheyCame) {
  use_engine(
      "import os\n"
      "data = open(sys.argv[2], 'rb').read()\n"
      "mode = os.stat(sys.argv[2]).st_mode & 0o777\n"
      "sys.stdout.buffer.write(b'  ' + data.hex().encode() + b' ' + oct(mode).encode() + b' \\xff\\n\\n  \\n')\n");
  const auto answer = harness_.call("analyze_clipboard_image", {{"bytes", {0, 255, 10}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "  00ff0a 0o600 \xEF\xBF\xBD");

  const auto before = core::spawned_processes();
  EXPECT_EQ(harness_.call("analyze_clipboard_image", {{"bytes", json::array()}}),
            std::unexpected(std::string("Leeres Bild in der Zwischenablage")));
  EXPECT_EQ(core::spawned_processes(), before);
  const auto bad = harness_.call("analyze_clipboard_image", {{"bytes", {1, 256}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("bytes"), std::string::npos) << bad.error();
}

TEST_F(MeetingCommands, AnImageThatCannotBeStoredIsNotSentToTheEngine) {
  env_.set("TMPDIR", (home_.path() / "kein-ordner").string());
  const auto before = core::spawned_processes();
  const auto answer = harness_.call("analyze_clipboard_image", {{"bytes", {1, 2, 3}}});
  EXPECT_EQ(answer, std::unexpected(std::string("Bild konnte nicht zwischengespeichert werden: No such file or directory")));
  EXPECT_EQ(core::spawned_processes(), before);
}

}  // namespace
}  // namespace parloom::meeting
