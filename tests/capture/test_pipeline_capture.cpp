// Capture sessions, decisions, retries and shared text, run against the stand-in engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <unistd.h>

#include "capture/history.h"
#include "capture/inbox.h"
#include "capture/pipeline.h"
#include "core/json_text.h"
#include "core/private_temp.h"
#include "core/utf8.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/file_size_limit.h"
#include "support/local_server.h"
#include "support/model_ports.h"
#include "support/own_embed_server.h"
#include "support/pipe_feed.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/scripted_engine.h"
#include "support/temp_home.h"

namespace parloom::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using parloom::testing::read_file;

// The path is joined at compile time from the source directory, a string literal, so the tests
// find the script whatever directory they are run from.
const std::string engine_script = PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py";
// Upper limit for the polling loops below. A loop leaves as soon as it sees what it waits for, so
// the full minute is spent only where something failed to happen.
constexpr auto patience = 60s;

// A missing key, a value that is not a string and a value that is not an object all give an empty
// text, so one comparison is enough for callers. A record whose name is the number 5 therefore
// shows up in summaries() as ":ok".
std::string text_of(const json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : "";
}

// The object check has to come first: value() throws on arrays and strings, which a session may
// also forward. An object without "session" yields null here, which equals no id.
bool is_end_of(const json& value, std::uint64_t session) {
  return value.is_object() && text_of(value, "event") == "session_done" &&
         value.value("session", json()) == session;
}

// Records like the recording handle and, when a session's end event goes out, notes what must be done by
// then: the child out of the Pipeline and every history record written.
class ObservingApp final : public parloom::testing::RecordingAppHandle {
 public:
  // What was true at the moment an end event was handed over, copied so that later changes to the
  // map or the history do not alter it.
  struct AtEnd {
    bool child_still_listed = false;
    history::ListRecord history;
  };

  explicit ObservingApp(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

  // The snapshots are stored before the base class records the event. A test that finds the end in
  // engine_events() can therefore call at_end() at once; with the two steps swapped it could look
  // up an entry that does not exist yet.
  void emit_all(std::string_view event, const json& payload) override {
    if (event == "engine-event" && payload.is_object() && text_of(payload, "event") == "session_done") {
      const auto session = payload.at("session").get<std::uint64_t>();
      AtEnd seen;
      {
        // This lock lives in its own block so that it is released before the history is read and
        // before mutex_ is taken. The two mutexes are never held together, which leaves no lock
        // order to get wrong.
        std::lock_guard lock(pipeline_->mutex);
        seen.child_still_listed = pipeline_->children.contains(session);
      }
      seen.history = history::get_history();
      // Events may arrive on a session's own thread while the test thread reads the snapshots, so
      // both sides go through mutex_. The history was read before this point, which keeps file
      // access out of the locked part.
      std::lock_guard lock(mutex_);
      ends_[session] = std::move(seen);
    }
    if (event == "engine-event" && payload.is_object() && text_of(payload, "event") == "pushed") {
      // Kept as a plain list in order of arrival, without the session: a test using it has to know
      // which pushes its own Capture has seen.
      auto seen = history::get_history();
      std::lock_guard lock(mutex_);
      at_push_.push_back(std::move(seen));
    }
    parloom::testing::RecordingAppHandle::emit_all(event, payload);
  }

  // The history listed when each "pushed" event went out, which is also what a kill of
  // Parloom at that moment would leave.
  std::vector<history::ListRecord> history_at_pushes() const {
    std::lock_guard lock(mutex_);
    return at_push_;
  }

  // Throws when the session has not ended yet, so it belongs after wait_for_end(). The snapshot is
  // returned by value because the map may still grow for other sessions.
  AtEnd at_end(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return ends_.at(session);
  }

  // Every "engine-event" payload so far.
  std::vector<json> engine_events() const {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.name == "engine-event") out.push_back(e.payload);
    }
    return out;
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, AtEnd> ends_;
  std::vector<history::ListRecord> at_push_;
};

// A throw-away home with settings holding two knowledge bases, the stand-in engine and the
// stand-in notification runner.
struct Capture {
  // The order of the members matters. The app is built from the pipeline, so the pipeline must be
  // declared before it, and as members go in reverse order the home is the last to disappear,
  // after everything that works inside it.
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>();
  ObservingApp app{pipeline};

  Capture() {
    // The engine is configured through the environment alone. Its store and its call log lie
    // inside this home, so counts of notes and of engine runs start at zero for each Capture.
    env.set("FERRYDOCK_PYTHON", "python3");
    env.set("FERRYDOCK_SCRIPT", engine_script);
    env.set("FERRYDOCK_STORE_DIR", (home.path() / "brains").string());
    env.set("FERRYDOCK_CALL_LOG", (home.path() / "calls.jsonl").string());
    env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env.set("PARLOOM_STANDIN_NOTIFY_LOG", (home.path() / "notifications.jsonl").string());
    for (const char* name : {"FERRYDOCK_SESSION_SCENARIO", "FERRYDOCK_SCENARIO",
                             "FERRYDOCK_SCENARIO_FLAGS", "GBRAIN_NO_CONFIRM", "GBRAIN_URL"}) {
      env.unset(name);
    }
    settings::Settings s = settings::load();
    // Appended behind what a fresh home already has, so "gbrain-default" stays the default and
    // "team" has to be asked for. The tests later look up this base's pages by the same URL.
    s.gbrain_profiles.push_back({.id = "team", .name = "Team", .url = "stdio:team-kb"});
    // A constructor cannot use the ASSERT macros, since they return from the function; EXPECT
    // reports the failure and goes on.
    EXPECT_TRUE(settings::save(s));
  }

  std::string file(const std::string& name, const std::string& content) const {
    return home.write("in/" + name, content).string();
  }

  // Polls copies of the recorded events until the session's end is among them. After a timeout the
  // test is already marked as failed and the result is an empty list.
  std::vector<json> wait_for_end(std::uint64_t session) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto events = app.engine_events();
      if (std::any_of(events.begin(), events.end(), [&](const json& e) { return is_end_of(e, session); })) {
        // Filtered from the same copy in which the end was found, so the result is sure to contain
        // that end.
        return of_session(events, session);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "session " << session << " did not end";
    return {};
  }

  // Matches by file path and not by session, and returns the first hit. Two sessions that preview
  // the same path within one Capture would both be answered with the earlier event. A timeout
  // gives a null value.
  json wait_for_preview(const std::string& path) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : app.engine_events()) {
        if (e.is_object() && text_of(e, "event") == "preview_ready" && text_of(e, "file") == path) return e;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no preview of " << path;
    return {};
  }

  // Payloads that are not objects cannot carry an id, so they are kept for whichever session is
  // asked about. With two sessions running side by side such a payload would turn up in both
  // lists.
  static std::vector<json> of_session(const std::vector<json>& events, std::uint64_t session) {
    std::vector<json> out;
    for (const auto& e : events) {
      if (!e.is_object() || e.value("session", json()) == session) out.push_back(e);
    }
    return out;
  }

  // Every record of the history in file order, as stored.
  std::vector<json> records() const {
    // Reads the raw file, so records marked as deleted are included, while history::get_history()
    // leaves them out. The position in this list is also the record's history id: the first line
    // is id 0. After a successful retry this gives two records where the history lists one.
    std::vector<json> out;
    const auto bytes = read_file(history::history_path());
    for (const auto line : core::utf8::split_lines(bytes)) out.push_back(json::parse(line));
    return out;
  }

  // The notification bodies, once `count` of them have arrived.
  std::vector<std::string> notifications(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::vector<std::string> bodies;
    // Each pass reads the whole log afresh, hence the clearing of the list. The body runs at least
    // once, so a count of 0 returns straight away with whatever is in the log by then.
    do {
      bodies.clear();
      std::istringstream in(read_file(home.path() / "notifications.jsonl"));
      for (std::string line; std::getline(in, line);) {
        const auto banner = json::parse(line);
        EXPECT_EQ(banner["title"], "Parloom");
        EXPECT_EQ(banner["sound"], "Glass");
        bodies.push_back(banner["body"]);
      }
      if (bodies.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    // Banners of different pushes may reach the log in any order. Sorting makes the result
    // comparable, and callers have to give their expected texts in sorted order too.
    std::sort(bodies.begin(), bodies.end());
    return bodies;
  }

  std::vector<json> engine_calls() const { return parloom::testing::json_lines(home.path() / "calls.jsonl"); }

  // The pages of the stand-in knowledge base with this URL, as Markdown texts.
  std::vector<std::string> notes_in(const std::string& url) const {
    std::vector<std::string> notes;
    // A mutable copy, because operator[] below adds an empty entry for an unknown URL. A base into
    // which nothing was pushed thus gives an empty list and no error.
    auto pages = parloom::testing::stand_in_pages(home.path() / "brains");
    for (const auto& page : pages[url]) notes.push_back(read_file(page));
    return notes;
  }

  std::uint64_t start(const std::vector<std::string>& files, bool no_confirm,
                      std::optional<std::string> target = std::nullopt) {
    auto id = spawn_session(app, pipeline, files, no_confirm, std::move(target));
    EXPECT_TRUE(id) << id.error();
    // Numbering starts at 1, so the 0 returned after a failed start belongs to no session.
    return id.value_or(0);
  }
};

// "event" of each object, the JSON text of anything else.
std::vector<std::string> kinds(const std::vector<json>& events) {
  // Keeps forwarded junk visible in comparisons: an array appears as "[1,2,3]", and a bare string
  // appears with its quotes.
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.is_object() ? text_of(e, "event") : core::to_json_text(e));
  return out;
}

// "name:status", then ":aborted" and ":retry" where they apply.
std::vector<std::string> summaries(const std::vector<json>& records) {
  // Both "aborted" and "retry" are read from a constant object without a check, so each record
  // passed in must have these keys, even where the value is false or null.
  std::vector<std::string> out;
  for (const auto& r : records) {
    std::string s = text_of(r, "name") + ":" + text_of(r, "status");
    if (r["aborted"] == true) s += ":aborted";
    if (!r["retry"].is_null()) s += ":retry";
    out.push_back(s);
  }
  return out;
}

using Strings = std::vector<std::string>;
// The engine takes its files one after the other: the second preview comes only after the first
// file's outcome, and the list shows that order as well as the events themselves.
const Strings pushed_two = {"session_started", "preview_ready", "pushed", "preview_ready", "pushed",
                            "session_done"};
const Strings failed_two = {"session_started", "preview_ready", "failed", "preview_ready", "failed",
                            "session_done"};

// The expected events are in the form kinds() returns, the records in the form of summaries().
// Notifications are counted in file order, so 1 stands for a banner about a.md alone.
struct ScenarioCase {
  const char* scenario;
  Strings events;
  Strings records;
  std::size_t notifications;
  bool aborted;
};

TEST(CaptureSession, ReaderHandlesEveryEngineBehaviour) {
  // The rows differ in how much of the session the engine gets through. Where it stops before
  // "session_started", no files are known and nothing is recorded. Where it exits after the first
  // push, the reader supplies the end itself with "aborted" set, and the file still open, b.txt,
  // becomes a skipped record.
  const ScenarioCase cases[] = {
      {"", pushed_two, {"a.md:ok", "b.txt:ok"}, 2, false},
      {"slow-extract", pushed_two, {"a.md:ok", "b.txt:ok"}, 2, false},
      {"fail-retry", failed_two, {"a.md:failed:retry", "b.txt:failed:retry"}, 0, false},
      {"fail-no-retry", failed_two, {"a.md:failed", "b.txt:failed"}, 0, false},
      {"crash-before-start", {"session_done"}, {}, 0, true},
      {"exit-after-first-push",
       {"session_started", "preview_ready", "pushed", "session_done"},
       {"a.md:ok", "b.txt:skipped:aborted"},
       1,
       true},
      {"double-done", pushed_two, {"a.md:ok", "b.txt:ok"}, 2, false},
      {"junk",
       {"session_started", "[1,2,3]", "\"nur eine Zeichenkette\"", "progress", "preview_ready",
        "pushed", "preview_ready", "pushed", "session_done"},
       {"a.md:ok", "b.txt:ok"},
       2,
       false},
      {"inject-session", pushed_two, {"a.md:ok", "b.txt:ok"}, 2, false},
      {"huge-content", pushed_two, {"a.md:ok", "b.txt:ok"}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A fresh home for each row: history, call log and notifications all start empty, so the
    // counts below need no offsets.
    Capture capture;
    capture.env.set("FERRYDOCK_SESSION_SCENARIO", c.scenario);
    capture.env.set("FERRYDOCK_DELAY_MS", "100");
    const auto a = capture.file("a.md", "# Alpha\nText\n");
    const auto b = capture.file("b.txt", "Beta\n");
    const auto session = capture.start({a, b}, true);
    const auto events = capture.wait_for_end(session);

    // Objects with another session's id were already dropped by wait_for_end(). An event that kept
    // a foreign id would therefore show up here as a missing entry.
    EXPECT_EQ(kinds(events), c.events);
    for (const auto& e : events) {
      if (e.is_object()) {
        EXPECT_EQ(e["session"], session) << e.dump();
      }
    }
    EXPECT_EQ(events.back()["aborted"], c.aborted);
    const auto records = capture.records();
    EXPECT_EQ(summaries(records), c.records);
    for (const auto& r : records) EXPECT_EQ(r["gbrain"], "gbrain-default");

    // The end goes out last, once the child is reaped and every record is written.
    const auto at_end = capture.app.at_end(session);
    EXPECT_FALSE(at_end.child_still_listed);
    // The listed history and the raw file can be compared by size only because no record is
    // deleted or replaced in these scenarios.
    EXPECT_EQ(at_end.history.size(), records.size());

    Strings expected_banners;
    // The counts are those of the texts written above: "# Alpha", a line break, "Text" and another
    // line break make 7 + 1 + 4 + 1 = 13, and "Beta" with its line break makes 5.
    if (c.notifications >= 1) expected_banners.push_back("✓ a.md ins Gbrain übertragen (13 Zeichen)");
    if (c.notifications >= 2) expected_banners.push_back("✓ b.txt ins Gbrain übertragen (5 Zeichen)");
    // Here the text comes from the engine and not from the files, so both counts change to 8 *
    // 1024 * 1024 = 8388608. The size check shows that the history keeps such a text whole.
    if (std::string(c.scenario) == "huge-content") {
      expected_banners = {"✓ a.md ins Gbrain übertragen (8388608 Zeichen)",
                          "✓ b.txt ins Gbrain übertragen (8388608 Zeichen)"};
      EXPECT_EQ(records[0]["content"].get<std::string>().size(), 8u * 1024 * 1024);
    }
    EXPECT_EQ(capture.notifications(c.notifications), expected_banners);
  }
}

TEST(CaptureSession, JunkIsForwardedOnlyWhereItIsJson) {
  Capture capture;
  capture.env.set("FERRYDOCK_SESSION_SCENARIO", "junk");
  const auto session = capture.start({capture.file("a.md", "# A\n")}, true);
  const auto events = capture.wait_for_end(session);
  // Guards the fixed indexes below. Index 2 is the bare string, so index 3 is the first object
  // after the start event, and it has been given the session's id.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], json::array({1, 2, 3}));  // no session id on what is not an object
  EXPECT_EQ(events[3], (json{{"event", "progress"}, {"note", "kaputt \uFFFD\uFFFD Ende"}, {"session", session}}));
}

TEST(CaptureSession, DecisionsPickContentTypeAndKnowledgeBasePerFile) {
  Capture capture;
  const auto a = capture.file("a.md", "# Alpha\nText\n");
  const auto b = capture.file("b.txt", "Beta\n");
  const auto c = capture.file("c.md", "# Gamma\n");
  const auto session = capture.start({a, b, c}, false);

  // A decision names no file: it is simply the next line on the engine's input, taken for the
  // preview that is waiting. Waiting for each preview before deciding is what ties a choice to its
  // file.
  const auto preview = capture.wait_for_preview(a);
  EXPECT_EQ(preview["chars"], 13);
  EXPECT_EQ(preview["method"], "markdown");
  ASSERT_TRUE(confirm_decision(*capture.pipeline, session,
                               {.decision = "push", .context = "aus dem Test", .content = "Korrigiert",
                                .push_type = "person", .entity_name = "Anna", .priority = true,
                                .gbrain_profile = "team"}));
  capture.wait_for_preview(b);
  ASSERT_TRUE(confirm_decision(*capture.pipeline, session, {.decision = "skip"}));
  capture.wait_for_preview(c);
  ASSERT_TRUE(confirm_decision(*capture.pipeline, session, {.decision = "push"}));
  const auto events = capture.wait_for_end(session);
  EXPECT_EQ(events.back()["aborted"], false);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  json first = records[0];
  EXPECT_GT(first["ts"].get<std::uint64_t>(), 0u);
  // The time stamp differs from run to run. With it removed, the whole object can be compared,
  // which also catches a key that is added or lost. The 10 characters are those of "Korrigiert",
  // the edited text, and not the 13 of the preview.
  first.erase("ts");
  EXPECT_EQ(first, (json{{"aborted", false}, {"chars", 10}, {"content", "Korrigiert"},
                         {"error", nullptr}, {"file", a}, {"gbrain", "team"},
                         {"method", "markdown"}, {"name", "a.md"}, {"retry", nullptr},
                         {"slug", "korrigiert"}, {"status", "ok"}}));
  EXPECT_EQ(records[1]["status"], "skipped");
  EXPECT_EQ(records[1]["content"], "Beta\n") << "a skipped file keeps its preview's text";
  EXPECT_EQ(records[1]["gbrain"], "gbrain-default");
  // The third decision named no base. It gets the session's own one, so the "team" chosen for the
  // first file did not carry over.
  EXPECT_EQ(records[2]["gbrain"], "gbrain-default");

  const auto team = capture.notes_in("stdio:team-kb");
  ASSERT_EQ(team.size(), 1u);
  EXPECT_NE(team[0].find("type: \"person\""), std::string::npos) << team[0];
  EXPECT_NE(team[0].find("entity_name: \"Anna\""), std::string::npos) << team[0];
  // The page ends with the edited text directly after its header block, so neither the original
  // text nor an extra line break was pushed.
  EXPECT_TRUE(team[0].ends_with("---\nKorrigiert")) << team[0];

  const auto calls = capture.engine_calls();
  // One engine run serves all three files, which it receives together on its command line. A run
  // for each file would show up as three calls.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], json::array({"--app-events", a, b, c}));
  EXPECT_FALSE(calls[0]["env"].contains("GBRAIN_NO_CONFIRM"));
}

TEST(CaptureSession, AChosenKnowledgeBaseStaysWithItsFile) {
  Capture capture;
  // An engine that gives up on the first file after its preview, without reading a decision.
  const auto engine = capture.home.write("engine.py", R"(import json, sys
def emit(event):
    print(json.dumps(event), flush=True)
a, b = sys.argv[2:]
emit({"event": "session_started", "files": [a, b]})
emit({"event": "preview_ready", "file": a, "name": "a.md"})
emit({"event": "failed", "file": a, "name": "a.md", "error": "kaputt"})
emit({"event": "preview_ready", "file": b, "name": "b.md"})
sys.stdin.readline()
emit({"event": "pushed", "file": b, "name": "b.md", "chars": 1})
emit({"event": "session_done", "aborted": False})
)");
  capture.env.set("FERRYDOCK_SCRIPT", engine.string());
  const auto a = capture.file("a.md", "A");
  const auto b = capture.file("b.md", "B");
  const auto session = capture.start({a, b}, false);
  capture.wait_for_preview(b);
  // This is the first decision of the session but it concerns the second file. Matching decisions
  // to files by counting would give "team" to a.md, which failed without reading one.
  ASSERT_TRUE(confirm_decision(*capture.pipeline, session, {.decision = "push", .gbrain_profile = "team"}));
  capture.wait_for_end(session);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["gbrain"], "gbrain-default");
  EXPECT_EQ(records[1]["gbrain"], "team");
}

TEST(CaptureSession, CancelRecordsEveryUnfinishedFileAsSkippedAndAborted) {
  Capture capture;
  const auto a = capture.file("a.md", "# Alpha\n");
  const auto b = capture.file("b.md", "# Beta\n");
  const auto session = capture.start({a, b}, false);
  capture.wait_for_preview(a);
  cancel_session(*capture.pipeline, session);
  const auto events = capture.wait_for_end(session);
  // A cancel sends no "failed" event for the open files. The page hears only the end, while the
  // history gets a record for each of them.
  EXPECT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "session_done"}));
  EXPECT_EQ(events.back(), (json{{"aborted", true}, {"event", "session_done"}, {"session", session}}));

  const auto records = capture.records();
  EXPECT_EQ(summaries(records), (Strings{"a.md:skipped:aborted", "b.md:skipped:aborted"}));
  // The first file had reached its preview, so text and slug are known and kept. The second was
  // never previewed, hence its null content.
  EXPECT_EQ(records[0]["content"], "# Alpha\n") << "from the preview";
  EXPECT_EQ(records[0]["slug"], "alpha");
  EXPECT_EQ(records[1]["content"], nullptr);
  EXPECT_TRUE(capture.app.at_end(session).history.size() == 2);

  // Gone for good: a late decision and a second cancel find nothing.
  EXPECT_EQ(confirm_decision(*capture.pipeline, session, {.decision = "skip"}),
            std::unexpected(std::string("Session nicht (mehr) aktiv")));
  cancel_session(*capture.pipeline, session);
}

// A session waiting at its preview was sent to our embedding server. While our server holds the
// port nothing changes; once another program holds it, the session is ended within a few seconds,
// and its file becomes a failed record that names the port and is offered for retry: refused while
// the port is taken, the retry pushes it once our server is back.
TEST(CaptureSession, ASessionSentToOurServerEndsOnceAnotherProgramHoldsItsPort) {
  PARLOOM_CLAIM_MODEL_PORTS({8766});
  Capture capture;
  settings::Settings s = settings::load();
  s.scope_embeddings = {"local", ""};
  // The choice of local embeddings has to be saved, and the server has to hold the port, before
  // the session starts: the session must be one that was sent to our server.
  ASSERT_TRUE(settings::save(s));
  parloom::testing::OwnEmbedServer ours;
  ASSERT_EQ(ours.start(), "");
  const auto a = capture.file("a.md", "# Alpha\n");
  const auto session = capture.start({a}, false);
  capture.wait_for_preview(a);

  // A fixed pause, because the absence of an event cannot be polled for. It is meant to leave time
  // for the port to be looked at while the preview waits.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(kinds(capture.of_session(capture.app.engine_events(), session)),
            (Strings{"session_started", "preview_ready"}))
      << "nothing changes while our server holds the port";

  // Both servers use port 8766, so ours must let go of it before the other can listen. The other
  // one sits in an optional so that the test can close it halfway through and give the port back.
  ours.stop();
  std::optional<parloom::testing::LocalServer> other(std::in_place, 8766);
  ASSERT_TRUE(other->listening());
  const auto taken = std::chrono::steady_clock::now();
  const auto events = capture.wait_for_end(session);
  // wait_for_end() alone would put up with a full minute, so the promised few seconds are checked
  // separately, counted from when the other program was listening.
  EXPECT_LT(std::chrono::steady_clock::now() - taken, 10s);
  const std::string refused = "Port 8766 ist von einem anderen Programm belegt";
  EXPECT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "failed", "session_done"}));
  EXPECT_EQ(text_of(events.at(2), "error"), refused);
  auto records = capture.records();
  EXPECT_EQ(summaries(records), Strings{"a.md:failed:retry"});
  EXPECT_EQ(records.at(0)["error"], refused);
  EXPECT_EQ(retry_push(capture.app, capture.pipeline, 0), std::unexpected(refused));
  // The refusal happened without contacting the foreign program: neither the ended session nor the
  // refused retry sent it a request.
  EXPECT_TRUE(other->requests().empty());

  other.reset();
  ASSERT_EQ(ours.start(), "");
  const auto retried = retry_push(capture.app, capture.pipeline, 0);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(kinds(capture.wait_for_end(*retried)),
            (Strings{"session_started", "preview_ready", "pushed", "session_done"}));
  records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // The failed record stays in the file with a mark and the new outcome is added behind it, so the
  // earlier index 0 remains valid and the push is at index 1.
  EXPECT_EQ(records[0]["deleted"], true);
  EXPECT_EQ(summaries({records[1]}), Strings{"a.md:ok"});
}

TEST(CaptureSession, CancelWithoutAnIdEndsEverySession) {
  Capture capture;
  const auto a = capture.file("a.md", "# A\n");
  const auto b = capture.file("b.md", "# B\n");
  const auto first = capture.start({a}, false);
  const auto second = capture.start({b}, false);
  // Both sessions must be waiting at a preview before the cancel; otherwise one of them might
  // still be starting, which is the case that ACancelRightAfterAStartEndsThatSession covers.
  capture.wait_for_preview(a);
  capture.wait_for_preview(b);
  cancel_session(*capture.pipeline, std::nullopt);
  EXPECT_EQ(capture.wait_for_end(first).back()["aborted"], true);
  EXPECT_EQ(capture.wait_for_end(second).back()["aborted"], true);
  // Each child leaves the map before its session's end goes out, so after both ends nothing may be
  // left in it.
  EXPECT_TRUE(capture.pipeline->children.empty());
}

TEST(CaptureSession, ADecisionThatRunsOutOfTimeEndsTheSessionAsAFailureOfWhatIsUndecided) {
  Capture capture;
  capture.env.set("FERRYDOCK_SESSION_SCENARIO", "ignore-stdin");
  const auto a = capture.file("a.md", "# A\n");
  const auto b = capture.file("b.md", "# B\n");
  const auto session = capture.start({a, b}, false);
  capture.wait_for_preview(a);
  // 4 MiB, that is 4194304 bytes, is far more than a pipe holds. With an engine that never reads,
  // the write gets stuck partway instead of finishing into the buffer.
  const Decision huge{.decision = "push", .content = std::string(4u << 20, 'x'), .gbrain_profile = "team"};
  const std::string timeout = "Zeitüberschreitung: nach 1 s abgebrochen";

  // Half a line may be in the engine's input: nothing more may follow it.
  EXPECT_EQ(confirm_decision(*capture.pipeline, session, huge, 1s), std::unexpected(timeout));
  const auto events = capture.wait_for_end(session);
  EXPECT_EQ(events.back()["aborted"], true);
  // There are two failures but only one preview: the second file fails with the session although
  // the engine never got to it. Unlike after a cancel, the files count as failed and not as
  // skipped.
  EXPECT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "failed", "failed", "session_done"}));
  EXPECT_EQ(events[2], (json{{"error", timeout}, {"event", "failed"}, {"file", a}, {"name", "a.md"},
                             {"session", session}}));
  const auto records = capture.records();
  // No ":retry" here: the engine supplied no retry data for these failures, so the records offer
  // none.
  EXPECT_EQ(summaries(records), (Strings{"a.md:failed", "b.md:failed"}));
  EXPECT_EQ(records[0]["error"], timeout);
  EXPECT_EQ(records[0]["gbrain"], "gbrain-default") << "the choice never reached the engine";
  EXPECT_EQ(confirm_decision(*capture.pipeline, session, {.decision = "skip"}),
            std::unexpected(std::string("Session nicht (mehr) aktiv")));
}

TEST(CaptureSession, AStalledEngineNeitherBlocksADecisionForeverNorACancel) {
  Capture capture;
  capture.env.set("FERRYDOCK_SESSION_SCENARIO", "ignore-stdin");
  const auto a = capture.file("a.md", "# A\n");
  const auto session = capture.start({a}, false);
  capture.wait_for_preview(a);
  const Decision huge{.decision = "push", .content = std::string(4u << 20, 'x')};

  // The call blocks without a shorter time limit, so it needs a thread of its own while this one
  // watches and cancels.
  auto stalled = std::async(std::launch::async, [&] { return confirm_decision(*capture.pipeline, session, huge); });
  // Once the decision has its handle, the write is stuck on the full pipe.
  const auto reserved = [&] {
    std::lock_guard lock(capture.pipeline->mutex);
    return capture.pipeline->children.at(session).decisions->next_ticket == 1;
  };
  while (!reserved()) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(stalled.wait_for(100ms), std::future_status::timeout);
  cancel_session(*capture.pipeline, session);  // takes the lock: the write does not hold it
  // The cancel ends the engine and with it the reading end of the pipe. The blocked write then
  // fails with the system's text for that error, and the waiting caller gets its answer.
  EXPECT_EQ(stalled.get(), std::unexpected(std::string("Broken pipe")));
  EXPECT_EQ(capture.wait_for_end(session).back()["aborted"], true);
}

TEST(CaptureSession, StartsWithoutAnEngineWhenNothingIsLeftToPush) {
  Capture capture;
  // Taken before the two starts and compared at the end: an unchanged count of spawned processes
  // shows that no engine was run for a session without usable files.
  const auto children_before = core::spawned_processes();
  auto empty = spawn_session(capture.app, capture.pipeline, std::vector<std::string>{}, false, std::nullopt);
  ASSERT_TRUE(empty);
  // A session with nothing at all to do ends as aborted. The one below, which has failed memos to
  // report, ends normally.
  EXPECT_EQ(capture.wait_for_end(*empty),
            (std::vector<json>{{{"aborted", true}, {"event", "session_done"}, {"session", *empty}}}));

  // Each entry pairs the path of a recording with the reason its transcription failed. The reason
  // is placed behind a fixed prefix in the event, and the shown name is the last part of the path.
  SessionFiles memos{.failed_memos = {{"/in/Memo 1.m4a", "Server weg"}, {"/in/memo2.wav", "leer"}}};
  auto failed = spawn_session(capture.app, capture.pipeline, memos, false, "team");
  ASSERT_TRUE(failed);
  // Sessions that need no engine take their number from the same counter, so ids stay unique
  // across both kinds.
  EXPECT_EQ(*failed, *empty + 1);
  EXPECT_EQ(capture.wait_for_end(*failed),
            (std::vector<json>{{{"error", "Sprachmemo-Transkription fehlgeschlagen: Server weg"},
                                {"event", "failed"}, {"file", "/in/Memo 1.m4a"},
                                {"name", "Memo 1.m4a"}, {"session", *failed}},
                               {{"error", "Sprachmemo-Transkription fehlgeschlagen: leer"},
                                {"event", "failed"}, {"file", "/in/memo2.wav"},
                                {"name", "memo2.wav"}, {"session", *failed}},
                               {{"aborted", false}, {"event", "session_done"}, {"session", *failed}}}));
  EXPECT_EQ(summaries(capture.records()), (Strings{"Memo 1.m4a:failed", "memo2.wav:failed"}));
  EXPECT_EQ(capture.records()[0]["gbrain"], "team");
  EXPECT_EQ(core::spawned_processes(), children_before);
}

TEST(CaptureSession, AnEngineThatCannotStartUsesUpItsIdAndRecordsNothing) {
  Capture capture;
  capture.env.set("FERRYDOCK_PYTHON", (capture.home.path() / "no-python").string());
  const auto a = capture.file("a.md", "# A\n");
  EXPECT_EQ(spawn_session(capture.app, capture.pipeline, {a}, false, std::nullopt),
            std::unexpected(std::string("python3 konnte nicht gestartet werden: No such file or directory")));
  // The failed start had taken id 1, and the counter is not turned back. The next session gets 2,
  // and no id is ever given to two starts.
  EXPECT_EQ(capture.pipeline->next_id.load(), 2u);
  EXPECT_TRUE(capture.app.engine_events().empty());
  EXPECT_FALSE(fs::exists(history::history_path()));
}

TEST(CaptureSession, AutoSessionsToATargetTellTheEngine) {
  Capture capture;
  const auto a = capture.file("a.md", "# Alpha\n");
  const auto session = capture.start({a}, true, "team");
  capture.wait_for_end(session);
  const auto calls = capture.engine_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Starting without confirmation and choosing a base both reach the engine as environment
  // variables. The profile id "team" is translated into its URL on the way, while the history goes
  // on using the id.
  EXPECT_EQ(calls[0]["env"]["GBRAIN_NO_CONFIRM"], "1");
  EXPECT_EQ(calls[0]["env"]["GBRAIN_URL"], "stdio:team-kb");
  EXPECT_EQ(capture.records()[0]["gbrain"], "team");
  EXPECT_EQ(capture.notes_in("stdio:team-kb").size(), 1u);
}

TEST(CaptureSession, APreviewNamesTheBaseItsSessionPushesTo) {
  // The preview card's "Standard" names this base: it is the session's own, fixed when the session
  // started, not the default of the moment the user decides.
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, "gbrain-default"},
                                                                      {"team", "team"}};
  for (const auto& [target, base] : cases) {
    SCOPED_TRACE(base);
    Capture capture;
    const auto a = capture.file("a.md", "# Alpha\n");
    const auto session = capture.start({a}, false, target);
    EXPECT_EQ(capture.wait_for_preview(a)["gbrain"], base);
    // The default changes between preview and decision. In the first row the session was started
    // without a target, so a base looked up only now would be "team" instead of the
    // "gbrain-default" its preview showed.
    ASSERT_TRUE(settings::update([](settings::Settings& s) { s.default_gbrain = "team"; }));
    ASSERT_TRUE(confirm_decision(*capture.pipeline, session, {.decision = "push"}));
    capture.wait_for_end(session);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0]["gbrain"], base);
  }
}

// Scripted output straight into the reader, for what the stand-in engine never writes.
TEST(CaptureSession, ReaderRestoresMemoPathsAndCopesWithOddEvents) {
  Capture capture;
  const auto folder = capture.home.path() / "memo-transcripts";
  const std::string transcript = capture.home.write("memo-transcripts/memo.txt", "Hallo").string();
  // Maps the transcript the engine works on to the recording the user gave. The reader needs it to
  // put the original path back into events and records.
  const TranscriptMap transcripts = {{transcript, "/in/Sprachmemo.m4a"}};
  // Each line tries one oddity: a number among the files, a push without a file, a name that is a
  // number, a negative count, a foreign session id with a Windows line end, and a number too large
  // to be represented. The last line is a regular end.
  const std::string script =
      json{{"event", "session_started"}, {"files", {transcript, "/in/other.md", 5}}}.dump() + "\n" +
      json{{"event", "preview_ready"}, {"file", transcript}, {"name", "memo.txt"}, {"content", "Hallo"}}.dump() + "\n" +
      json{{"event", "pushed"}, {"file", transcript}, {"name", "memo.txt"}, {"chars", 42}}.dump() + "\n" +
      R"({"event":"pushed"})" "\n" +
      R"({"event":"pushed","file":"/in/neg.md","name":5,"chars":-3})" "\n" +
      "{\"event\":\"custom\",\"session\":7}\r\n" +
      R"({"event":"pushed","file":"/in/huge.md","chars":1e999})" "\n" +  // unreadable: ignored
      R"({"event":"session_done","aborted":false})" "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Everything is written before anybody reads, which works only because these few hundred bytes
  // fit into the pipe's buffer. A longer script would block here. Closing the writing end
  // afterwards lets the reader see the end of input.
  ASSERT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(fds[1]);
  // Called directly, so the reader runs on this thread and is done when the call returns; the
  // checks below need no waiting. There is no child with id 3 in the pipeline.
  read_events(capture.app, capture.pipeline, 3, fds[0], transcripts, "gbrain-default");

  const auto events = capture.app.engine_events();
  // Eight lines went in and seven events came out. The line with 1e999 cannot be parsed and is
  // dropped without ending the session.
  ASSERT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "pushed", "pushed", "pushed",
                                    "custom", "session_done"}));
  // Only the transcript's path is exchanged. Another file and even the number 5 pass through
  // unchanged.
  EXPECT_EQ(events[0]["files"], json::array({"/in/Sprachmemo.m4a", "/in/other.md", 5}));
  for (const int i : {1, 2}) {
    EXPECT_EQ(events[static_cast<std::size_t>(i)]["file"], "/in/Sprachmemo.m4a");
    EXPECT_EQ(events[static_cast<std::size_t>(i)]["name"], "Sprachmemo.m4a");
  }
  // The engine had written session 7; the reader overwrites it with its own id, so an engine
  // cannot speak for another session.
  EXPECT_EQ(events[5], (json{{"event", "custom"}, {"session", 3}}));
  EXPECT_EQ(events[6], (json{{"aborted", false}, {"event", "session_done"}, {"session", 3}}));

  // No record for the "pushed" without a file, nor for the file that never finished: the engine
  // said it was done.
  const auto records = capture.records();
  // The second entry has an empty name because summaries() sees only strings, while the record
  // itself kept the number 5, as checked below.
  EXPECT_EQ(summaries(records), (Strings{"Sprachmemo.m4a:ok", ":ok"}));
  EXPECT_EQ(records[0]["content"], "Hallo");
  EXPECT_EQ(records[0]["file"], "/in/Sprachmemo.m4a");
  EXPECT_EQ(records[1]["name"], 5);
  // Each of the three pushes gets a banner, even the one without a file that left no record. A
  // missing count and the count -3 are both shown as 0, and a name that is missing or not a string
  // becomes "Datei".
  EXPECT_EQ(capture.notifications(3),
            (Strings{"✓ Datei ins Gbrain übertragen (0 Zeichen)", "✓ Datei ins Gbrain übertragen (0 Zeichen)",
                     "✓ Sprachmemo.m4a ins Gbrain übertragen (42 Zeichen)"}));
  EXPECT_FALSE(fs::exists(folder)) << "transcripts and their emptied folder are gone";
}

// What ends the reading as a read error does: the session ends aborted, its files are recorded as
// skipped, and nothing after that line is read.
TEST(CaptureSession, ALineThatIsNotUtf8OrTooLongEndsTheReading) {
  const std::string started =
      json{{"event", "session_started"}, {"files", {"/in/a.md", "/in/b.md"}}}.dump() + "\n";
  // Placed behind the bad line on purpose. Had the reader gone on after it, b.md would be recorded
  // as pushed instead of skipped.
  const std::string pushed_b = json{{"event", "pushed"}, {"file", "/in/b.md"}, {"name", "b.md"}}.dump() + "\n";
  // The second line is over the limit because the text alone fills it and the JSON around it comes
  // on top. The third is one byte over and has no line break of its own, so the reader must stop
  // at the limit rather than search for the end of the line.
  const std::pair<const char*, std::string> cases[] = {
      {"not UTF-8", "{\"event\":\"pushed\",\"file\":\"/in/a\xff.md\",\"name\":\"a.md\"}\n"},
      {"too long", "{\"event\":\"progress\",\"text\":\"" + std::string(core::max_line_bytes, 'x') + "\"}\n"},
      {"too long, without its end", std::string(core::max_line_bytes + 1, 'x')},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    Capture capture;
    // Lines of 8 MiB are accepted elsewhere in these tests, so input beyond the limit is far
    // larger than a pipe's buffer. Writing it all in advance, as in the previous test, would
    // block.
    parloom::testing::PipeFeed feed(started + line + pushed_b);
    ASSERT_GE(feed.read_fd(), 0);
    read_events(capture.app, capture.pipeline, 4, feed.read_fd(), {}, "");
    const auto events = capture.app.engine_events();
    EXPECT_EQ(kinds(events), (Strings{"session_started", "session_done"}));
    EXPECT_EQ(events.back()["aborted"], true);
    EXPECT_EQ(summaries(capture.records()), (Strings{"a.md:skipped:aborted", "b.md:skipped:aborted"}));
  }
}

TEST(CaptureSession, DisplayNames) {
  // A trailing slash or "/." does not count as a name, so the folder before it is used. Where no
  // name can be taken, as for "/" or a path ending in "..", the whole path is returned. A byte
  // that is not valid UTF-8 becomes U+FFFD, since the name has to fit into JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/Notiz.md", "Notiz.md"}, {"Notiz.md", "Notiz.md"}, {"/a/b/", "b"},
      {"/a/b/.", "b"},               {"/", "/"},               {"", ""},
      {"/a/..", "/a/.."},            {"..", ".."},             {"/in/bad\xff.md", "bad\uFFFD.md"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(file_display_name(path), name) << path;
}

TEST(Decision, LineIsCompactWithSortedKeysAndDefaults) {
  // The engine reads one decision per line, so a line break inside the content must stay escaped
  // and the only real one is at the end. The first row shows the defaults: empty texts, no
  // priority and the type "note".
  const std::pair<Decision, std::string> cases[] = {
      {{.decision = "skip"},
       R"({"content":"","context":"","decision":"skip","entity_name":"","gbrain_profile":"","priority":false,"push_type":"note"})"
       "\n"},
      {{.decision = "push", .context = "Kontext \"zitiert\"", .content = "# Titel\nZeile ✓",
        .push_type = "company", .entity_name = "Acme GmbH", .priority = true, .gbrain_profile = "team"},
       R"({"content":"# Titel\nZeile ✓","context":"Kontext \"zitiert\"","decision":"push","entity_name":"Acme GmbH","gbrain_profile":"team","priority":true,"push_type":"company"})"
       "\n"},
  };
  for (const auto& [decision, line] : cases) EXPECT_EQ(decision_line(decision), line);
}

TEST(Decision, RetrySessionsAndUnknownSessionsTakeNoDecision) {
  Capture capture;
  EXPECT_EQ(confirm_decision(*capture.pipeline, 42, {.decision = "skip"}),
            std::unexpected(std::string("Session nicht (mehr) aktiv")));
  // A harmless process without an input pipe plays the part of a retry session, which takes no
  // decisions.
  core::ProcessSpec launch{.argv = {"sleep", "30"}, .stdin_stream = core::Stream::null,
                         .stdout_stream = core::Stream::null, .stderr_stream = core::Stream::null};
  {
    std::lock_guard lock(capture.pipeline->mutex);
    // Entered by hand under the pipeline's lock. Session 7 is thus known but has no input, which
    // gives a different error from the unknown session 42 above.
    capture.pipeline->children.insert_or_assign(7, RunningChild{.process = *core::ChildProcess::spawn(launch)});
  }
  EXPECT_EQ(confirm_decision(*capture.pipeline, 7, {.decision = "skip"}),
            std::unexpected(std::string("kein stdin am Kindprozess")));
}

// The retry folders left in the process's private temporary folder.
Strings retry_folders() {
  // The temporary folder belongs to the whole test process, so a folder left behind by an earlier
  // test would be listed as well. An empty result means that no retry so far has left anything.
  Strings out;
  for (const auto& entry : fs::directory_iterator(*core::private_temp_dir())) {
    if (entry.path().filename().string().starts_with("parloom-retry")) out.push_back(entry.path().string());
  }
  return out;
}

struct Retry : ::testing::Test {
  // The capture must be declared before the file, which is created through it. A new fixture is
  // built for each test, so history ids start at 0 again.
  Capture capture;
  std::string file = capture.file("a.md", "# Alpha\n");

  // A failed push with retry data in the history, as history id 0.
  void fail_once() {
    // The scenario stays set when this returns. A test whose retry should succeed has to unset it
    // first, and one that wants a second failure can simply go on.
    capture.env.set("FERRYDOCK_SESSION_SCENARIO", "fail-retry");
    capture.wait_for_end(capture.start({file}, true, "team"));
    ASSERT_EQ(summaries(capture.records()), Strings{"a.md:failed:retry"});
  }
};

TEST_F(Retry, RefusesWhatItCannotRetry) {
  // The ids follow the order of the appended lines: 0 is a push, 1 a failure without retry data, 2
  // a failure that gets deleted and 3 one that gets replaced.
  history::append({{"event", "pushed"}, {"file", file}}, nullptr, "");
  history::append({{"event", "failed"}, {"file", file}}, nullptr, "");
  // Failed with retry data, but out of the list: deleted, and replaced by a later outcome.
  history::append({{"event", "failed"}, {"file", file}, {"retry", {{"k", 1}}}}, nullptr, "");
  ASSERT_TRUE(history::delete_history_entry(2));
  history::append({{"event", "failed"}, {"file", file}, {"retry", {{"k", 1}}}}, nullptr, "");
  // Written to the file directly, because the test needs a record that names the one it replaces.
  // Naming id 3 is enough to take that record out of the list although its own line is unchanged.
  std::ofstream(history::history_path(), std::ios::app) << R"({"file":"x","replaces":3,"status":"ok"})" << "\n";
  // Being listed is checked before the status: the records 2 and 3 do have retry data, yet are
  // answered like the id 9 that never existed.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {9, "Verlaufseintrag nicht gefunden"},
      {2, "Verlaufseintrag nicht gefunden"},
      {3, "Verlaufseintrag nicht gefunden"},
      {0, "Nur fehlgeschlagene Pushes koennen erneut gesendet werden"},
      {1, "retry_unavailable"},
  };
  for (const auto& [id, error] : cases) {
    EXPECT_EQ(retry_push(capture.app, capture.pipeline, id), std::unexpected(error));
  }
}

TEST_F(Retry, ASuccessfulRetryReplacesTheFailedRecordBeforeTheEndGoesOut) {
  fail_once();
  // Without this the retry would run into the same scripted failure as the first push.
  capture.env.unset("FERRYDOCK_SESSION_SCENARIO");
  const auto session = retry_push(capture.app, capture.pipeline, 0);
  ASSERT_TRUE(session) << session.error();
  const auto events = capture.wait_for_end(*session);
  EXPECT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "pushed", "session_done"}));

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["deleted"], true);
  EXPECT_EQ(records[1]["status"], "ok");
  EXPECT_EQ(records[1]["gbrain"], "team");
  const auto at_end = capture.app.at_end(*session);
  ASSERT_EQ(at_end.history.size(), 1u) << "the page reloads on the end event";
  // Ids are positions in the file, and the marked record still occupies position 0, so the new one
  // is listed as 1.
  EXPECT_EQ(at_end.history[0]["id"], 1);
  // From the moment the new record exists the failed one is gone: no kill in between leaves a
  // failed record whose retry would push the note a second time.
  const auto at_push = capture.app.history_at_pushes();
  ASSERT_EQ(at_push.size(), 1u);
  ASSERT_EQ(at_push[0].size(), 1u);
  EXPECT_EQ(at_push[0][0]["status"], "ok");
  EXPECT_EQ(capture.notes_in("stdio:team-kb").size(), 1u);

  // The engine got the record's retry data with "file", without stdin, in a retry folder of its
  // own, which went with the file.
  const auto calls = capture.engine_calls();
  // The first call is the failed push of fail_once(), the second is the retry.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1]["argv"].size(), 3u);
  EXPECT_EQ(calls[1]["argv"][0], "--app-events");
  EXPECT_EQ(calls[1]["argv"][1], "--repush");
  const fs::path retry_file = calls[1]["argv"][2].get<std::string>();
  EXPECT_EQ(retry_file.filename(), "retry-0.json");
  const std::string folder = retry_file.parent_path().filename().string();
  // The prefix has exactly 14 characters, so the length check demands something after it. That
  // part keeps the folders of several retries apart.
  EXPECT_TRUE(folder.starts_with("parloom-retry-") && folder.size() > 14) << folder;
  EXPECT_EQ(retry_file.parent_path().parent_path(), *core::private_temp_dir());
  EXPECT_EQ(calls[1]["env"]["GBRAIN_URL"], "stdio:team-kb");
  EXPECT_EQ(retry_folders(), Strings{});
}

TEST_F(Retry, ARetryThatFailsAgainLeavesOnlyTheNewFailure) {
  fail_once();
  const auto session = retry_push(capture.app, capture.pipeline, 0);
  ASSERT_TRUE(session);
  capture.wait_for_end(*session);
  // The scenario is still the failing one, so this retry fails too. The old record has to leave
  // the list all the same, or each attempt would add another failure for the same file.
  const auto list = history::get_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["status"], "failed");
  // The new failure carries retry data as well, so it can be sent again in turn.
  EXPECT_EQ(history::get_history_entry(1)->at("retry")["attempt"], 3);
}

TEST_F(Retry, ARunWithoutAnOutcomeKeepsTheFailedRecord) {
  fail_once();
  capture.env.set("FERRYDOCK_SESSION_SCENARIO", "crash-before-start");
  const auto session = retry_push(capture.app, capture.pipeline, 0);
  ASSERT_TRUE(session);
  EXPECT_EQ(capture.wait_for_end(*session).back()["aborted"], true);
  // A run that reported nothing about the file must not touch its record. Replacing it here would
  // lose both the error and the data needed for another try.
  EXPECT_EQ(summaries(capture.records()), Strings{"a.md:failed:retry"});
  EXPECT_FALSE(capture.records()[0].contains("deleted"));
  EXPECT_EQ(retry_folders(), Strings{});

  // The second way to get no outcome: the engine does not start at all. That this error comes
  // back, and not the one for a retry under way, also shows that the crashed run before it has
  // released the record.
  capture.env.set("FERRYDOCK_PYTHON", (capture.home.path() / "no-python").string());
  EXPECT_EQ(retry_push(capture.app, capture.pipeline, 0),
            std::unexpected(std::string("python3 konnte nicht gestartet werden: No such file or directory")));
  EXPECT_EQ(retry_folders(), Strings{});
  EXPECT_EQ(history::get_history().size(), 1u);
}

// A second retry of a record is refused by the backend, whatever the page shows, while the first
// runs, also when another push of its file is recorded meanwhile, and after the first's outcome
// could not be written (a full disk): the note goes once.
TEST_F(Retry, ASecondRetryOfARecordIsRefusedWhileTheFirstIsUnderWay) {
  fail_once();
  // An old record larger than every other file a run writes, which then stay below the limit.
  history::append({{"event", "skipped"}, {"file", "/alt.md"}, {"content", std::string(1 << 20, 'x')}}, nullptr, "");
  using Answer = std::expected<std::uint64_t, std::string>;
  struct Case {
    const char* name;
    // Starts a retry of the record `id` and asks for a second one: the first's answer, the second's.
    std::function<std::pair<Answer, Answer>(std::uint64_t id)> two_retries;
    std::size_t other_pushes = 0;  // of the file, meanwhile
  };
  const Case cases[] = {
      {"two at once",
       [&](std::uint64_t id) {
         // The delay keeps the first retry running for 1.5 s, so the other request arrives while
         // it is under way.
         capture.env.set("FERRYDOCK_SESSION_SCENARIO", "slow-extract");
         capture.env.set("FERRYDOCK_DELAY_MS", "1500");
         const auto retry = [&] { return retry_push(capture.app, capture.pipeline, id); };
         auto one = std::async(std::launch::async, retry);
         auto other = std::async(std::launch::async, retry);
         std::pair answers{one.get(), other.get()};
         // Either thread may win. The swap puts the accepted answer first, so the checks below
         // need not know which one it was; if both were refused, the check of the first answer
         // fails with its message.
         if (!answers.first) std::swap(answers.first, answers.second);
         return answers;
       }},
      {"one while another push of its file is recorded",
       [&](std::uint64_t id) {
         capture.env.set("FERRYDOCK_SESSION_SCENARIO", "slow-extract");
         capture.env.set("FERRYDOCK_DELAY_MS", "3000");
         auto first = retry_push(capture.app, capture.pipeline, id);
         // The running engine got its environment when it was started, so unsetting the scenario
         // now leaves it slow and makes only the next session fast. That session is then recorded
         // well within the 3 s of the retry.
         capture.env.unset("FERRYDOCK_SESSION_SCENARIO");
         capture.wait_for_end(capture.start({file}, true, "team"));
         return std::pair{first, retry_push(capture.app, capture.pipeline, id)};
       },
       1},
      {"one after the first's outcome found the disk full",
       [&](std::uint64_t id) {
         // This case has to stay last. The old failure is still listed after it, so the search for
         // a failed record below could pick it again for a following case.
         capture.env.unset("FERRYDOCK_SESSION_SCENARIO");
         std::optional<Answer> first;
         {
           // With the limit at the history's present size, any record added to it fails, while the
           // smaller files of a run can still be written. The limit ends with the block, so the
           // second retry is refused on its own account and not because of a full disk.
           const parloom::testing::FileSizeLimit full(fs::file_size(history::history_path()));
           first = retry_push(capture.app, capture.pipeline, id);
           if (*first) capture.wait_for_end(**first);
         }
         return std::pair{*first, retry_push(capture.app, capture.pipeline, id)};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = history::get_history();
    // Ids grow from case to case, so the record to retry is looked up. The list tells only whether
    // retry data exists, through "has_retry".
    const auto failure = std::find_if(list.begin(), list.end(), [](const auto& record) {
      return record["status"] == "failed" && record["has_retry"] == true;
    });
    ASSERT_NE(failure, list.end());
    const auto id = (*failure)["id"].get<std::uint64_t>();
    // The cases share one store, so only the difference counts: one note for the retry and one for
    // each other push made meanwhile. A second retry getting through would add one more.
    const std::size_t notes_before = capture.notes_in("stdio:team-kb").size();
    const auto [first, second] = c.two_retries(id);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(second, std::unexpected(std::string(history::retry_under_way_text)));
    capture.wait_for_end(*first);
    EXPECT_EQ(capture.notes_in("stdio:team-kb").size(), notes_before + 1 + c.other_pushes);
    // A new failure for the next case.
    capture.env.set("FERRYDOCK_SESSION_SCENARIO", "fail-retry");
    capture.wait_for_end(capture.start({file}, true, "team"));
  }
}

// A memo's push failed after its transcription: the retry pushes the transcript the record kept,
// never the audio, and names the memo as the first run did.
TEST_F(Retry, AVoiceMemoIsRetriedFromItsTranscript) {
  const fs::path temp = capture.home.path() / "tmp";
  fs::create_directories(temp);
  // Gives the temporary memo folders a place of their own, so that the search at the end sees no
  // others.
  capture.env.set("TMPDIR", temp.string());
  // The file holds text that differs from the transcript. If the recording itself were pushed, the
  // note would show it.
  const std::string memo = capture.file("Sprachmemo 1.m4a", "kein Text");
  // The engine's retry data has no text in it. The transcript can come only from the preview
  // stored with the record, which is why the first record below is given one and the second is
  // not.
  const json retry = {{"attempt", 2}, {"content", ""}, {"push_type", "note"}};
  const json preview = {{"content", "Hallo aus dem Memo"}, {"method", "text"}};
  history::append({{"event", "failed"}, {"file", memo}, {"name", "Sprachmemo 1.m4a"}, {"retry", retry}}, &preview,
                  "team");
  history::append({{"event", "failed"}, {"file", memo}, {"name", "Sprachmemo 1.m4a"}, {"retry", retry}}, nullptr,
                  "team");

  EXPECT_EQ(retry_push(capture.app, capture.pipeline, 1), std::unexpected(std::string("retry_unavailable")))
      << "without its transcript the memo has nothing to push";
  const auto session = retry_push(capture.app, capture.pipeline, 0);
  ASSERT_TRUE(session) << session.error();
  const auto events = capture.wait_for_end(*session);
  ASSERT_EQ(kinds(events), (Strings{"session_started", "preview_ready", "pushed", "session_done"}));
  // The engine works on a temporary transcript, but the page is shown the recording's path from
  // the first event on.
  EXPECT_EQ(events[0]["files"], json::array({memo}));
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(events[i]["file"], memo);
    EXPECT_EQ(events[i]["name"], "Sprachmemo 1.m4a");
  }
  EXPECT_EQ(events[1]["content"], "Hallo aus dem Memo");

  const auto records = capture.records();
  // Two failures were appended by hand and the retry added the third record. The refused one wrote
  // nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["deleted"], true);
  EXPECT_EQ(records[2]["file"], memo);
  EXPECT_EQ(records[2]["status"], "ok");
  EXPECT_EQ(records[2]["content"], "Hallo aus dem Memo");
  const auto notes = capture.notes_in("stdio:team-kb");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].ends_with("---\nHallo aus dem Memo")) << notes[0];
  // The reader deletes the transcript right after it has sent the end event.
  const auto memo_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp)) {
      if (entry.path().filename().string().starts_with("parloom-memo-")) found.push_back(entry.path());
    }
    return found;
  };
  // Waits up to 200 * 10 ms = 2 s for the clean-up, and leaves the loop as soon as no memo folder
  // is left.
  for (int i = 0; i < 200 && !memo_folders().empty(); ++i) std::this_thread::sleep_for(10ms);
  for (const auto& folder : memo_folders()) {
    ADD_FAILURE() << "the transcript went with the session, but " << folder << " is left";
  }
  EXPECT_EQ(retry_folders(), Strings{});
  // The refused retry must not have started the engine: the only call is that of the successful
  // one.
  EXPECT_EQ(capture.engine_calls().size(), 1u);
}

struct SharedText : ::testing::Test {
  Capture capture;
  // Meant for tests with exactly one shared text. Without any event it reports the failure and
  // returns null instead of reaching into an empty list.
  json only_event() const {
    const auto events = capture.app.engine_events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? json() : events[0];
  }
};

TEST_F(SharedText, APushIsRecordedAndForwardedWithoutANotification) {
  push_shared_text(capture.app, *capture.pipeline, "Grüße");
  const auto event = only_event();
  // Characters are counted, not bytes: "Grüße" has 5 characters but takes 7 bytes in UTF-8, as ü
  // and ß need two each. The event is already there because the push runs to its end before the
  // call returns.
  EXPECT_EQ(event["chars"], 5);
  EXPECT_EQ(event["event"], "pushed");
  EXPECT_EQ(event["name"], "Geteilter Text");
  EXPECT_TRUE(text_of(event, "file").starts_with("shared-text-"));
  // Shared text belongs to no session, so the event has no id for which a page could wait or send
  // a decision.
  EXPECT_FALSE(event.contains("session"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["chars"], 5);
  EXPECT_EQ(records[0]["gbrain"], "gbrain-default");
  EXPECT_EQ(capture.engine_calls()[0]["stdin"], "Grüße");
}

// A default naming no configured base sends the text to the first base: the record names it.
TEST_F(SharedText, ADefaultNamingNoBaseIsRecordedAsTheBaseItFallsBackTo) {
  EXPECT_TRUE(settings::update([](settings::Settings& s) { s.default_gbrain = "weg"; }));
  push_shared_text(capture.app, *capture.pipeline, "Grüße");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["gbrain"], settings::load().gbrain_profiles.front().id);
}

TEST_F(SharedText, FailuresAreRecordedForwardedAndNotified) {
  struct Case {
    const char* scenario;
    std::string python;
    std::string error;
  };
  // Three ways to fail, each with its own source for the message: an engine that says nothing, one
  // that reports an error, and one that cannot be started.
  const Case cases[] = {
      {"fail-silent", "python3", "Teilen fehlgeschlagen (unbekannter Fehler)"},
      {"fail", "python3",
       "Stand-in-Engine: absichtlicher Fehler bei --push-shared (FERRYDOCK_SCENARIO=fail)"},
      {"", (capture.home.path() / "no-python").string(),
       "Engine-Start fehlgeschlagen: No such file or directory"},
  };
  std::size_t count = 0;
  Strings banners;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    capture.env.set("FERRYDOCK_SCENARIO", c.scenario);
    // Limits the scripted failure to the call that pushes shared text.
    capture.env.set("FERRYDOCK_SCENARIO_FLAGS", "--push-shared");
    capture.env.set("FERRYDOCK_PYTHON", c.python);
    push_shared_text(capture.app, *capture.pipeline, "Text");
    // All cases use the same Capture, so events and records pile up. The newest event belongs to
    // this case, and the counter picks the matching record.
    const auto event = capture.app.engine_events().back();
    EXPECT_EQ(event["error"], c.error);
    EXPECT_EQ(event["event"], "failed");
    EXPECT_EQ(event["name"], "Geteilter Text");
    const auto record = capture.records().at(count++);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], c.error);
    banners.push_back("Teilen fehlgeschlagen: " + c.error);
  }
  // notifications() returns sorted texts, so the expected ones are sorted the same way.
  std::sort(banners.begin(), banners.end());
  EXPECT_EQ(capture.notifications(banners.size()), banners);
}

TEST_F(SharedText, ATextTheEngineNeverReadIsAFailure) {
  capture.env.set("FERRYDOCK_SCENARIO", "ignore-stdin");
  // 1 MiB does not fit into the pipe's buffer. The write is still going on when the engine leaves
  // without reading, so the failure is noticed; a short text could vanish into the buffer unseen.
  push_shared_text(capture.app, *capture.pipeline, std::string(1u << 20, 'x'));
  const auto event = only_event();
  EXPECT_EQ(event["event"], "failed");
  EXPECT_EQ(event["error"], "Broken pipe");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "failed");
  // A push that failed has no count, although the length of the text was known.
  EXPECT_EQ(records[0]["chars"], nullptr);
  EXPECT_EQ(capture.notifications(1), Strings{"Teilen fehlgeschlagen: Broken pipe"});
}

TEST(CaptureCommands, ACancelRightAfterAStartEndsThatSession) {
  Capture capture;
  const auto a = capture.file("a.md", "# A\n");
  // This test uses a plain recording handle with a queue of its own, while the Capture provides
  // home, engine and settings.
  parloom::testing::RecordingAppHandle app;
  const auto state = make_shared_state();
  // One worker, busy until the cancel has been handled: the start has not begun to run by then.
  core::ThreadPool pool(1);
  std::promise<void> release;
  // The task keeps a shared future because a plain one can only be moved, and the task may need to
  // be copied. The worker stays busy until the promise is fulfilled.
  pool.submit([waiting = release.get_future().share()] { waiting.wait(); });
  core::ipc::Dispatcher dispatcher(lib::command_table(*state), {app, *state}, pool);

  std::optional<core::ipc::Answer> started;
  // The start only joins the queue behind the blocked task, so the cancel below is handled before
  // any session exists in the map. The start must notice later that it has been cancelled.
  dispatcher.dispatch({"start_session", json{{"files", {a}}}.dump(), [&](const auto& answer) { started = answer; }});
  dispatcher.dispatch({"cancel_session", "{}", [](const auto&) {}});
  release.set_value();

  // Not the Capture's helper: this handle collects work for the interface thread, and nothing but
  // this loop carries it out here. Without running the queue, the wait could miss what is still in
  // it.
  const auto wait_for_end = [&](std::chrono::seconds limit) -> std::optional<json> {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      app.wait_for_ui_work(10ms);
      app.run_ui_queue();
      for (const auto& e : app.events()) {
        if (e.name == "engine-event" && text_of(e.payload, "event") == "session_done") return e.payload;
      }
    }
    return std::nullopt;
  };
  // A shorter limit than usual, since a timeout here is not the end of the test: the session is
  // first stopped properly and only then reported.
  const auto end = wait_for_end(10s);
  if (!end) {
    // The session outlived its cancel: end it before the handle it reports to goes.
    cancel_session(*state->pipeline, std::nullopt);
    wait_for_end(patience);
  }
  ASSERT_TRUE(started && *started) << "the start answers its id";
  ASSERT_TRUE(end) << "the cancelled session never ended";
  EXPECT_EQ(*end, (json{{"aborted", true}, {"event", "session_done"}, {"session", **started}}));
  // A start that is over, even by a cancel, must also leave the list of starts in progress.
  EXPECT_TRUE(state->pipeline->starting.empty());
}

TEST(CaptureCommands, AnswerThroughTheTable) {
  Capture capture;
  parloom::testing::CommandHarness harness;
  const auto id = harness.call("start_session", {{"files", json::array()}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(harness.call("start_auto_session", {{"files", json::array()}}), core::ipc::Value(2));
  // Each of the two sessions without files sends just its end, and does so before the command has
  // answered, so there is nothing to wait for.
  EXPECT_EQ(harness.app.events().size(), 2u);
  // Null stands for all sessions, and 5 is the number of none. Both are answered alike, because
  // cancelling what has already gone is no error.
  EXPECT_EQ(harness.call("cancel_session", {{"session", nullptr}}), core::ipc::Value(nullptr));
  EXPECT_EQ(harness.call("cancel_session", {{"session", 5}}), core::ipc::Value(nullptr));
  EXPECT_EQ(harness.call("confirm_decision", {{"session", 1}, {"decision", "push"}, {"pushType", "person"}}),
            std::unexpected(std::string("Session nicht (mehr) aktiv")));
  EXPECT_EQ(harness.call("retry_push", {{"id", 0}}),
            std::unexpected(std::string("Verlaufseintrag nicht gefunden")));
  // Arguments of the wrong type, and a missing list of files, are refused with an error instead of
  // being replaced by a default.
  EXPECT_FALSE(harness.call("confirm_decision", {{"session", 1}, {"decision", "push"}, {"priority", "ja"}}));
  EXPECT_FALSE(harness.call("start_session"));
}

TEST(CaptureCommands, AnAutoSessionPushesIntoTheNamedKnowledgeBase) {
  Capture capture;
  parloom::testing::CommandHarness harness;
  const auto a = capture.file("a.md", "# Alpha\nText\n");
  const auto b = capture.file("b.md", "# Beta\nText\n");
  std::size_t pushed = 0;
  // The second round passes null as the profile, which means the default base; it must not inherit
  // "team" from the first.
  for (const auto& [file, profile] : {std::pair<std::string, json>{a, "team"}, {b, nullptr}}) {
    const auto id = harness.call("start_auto_session", {{"files", {file}}, {"profile", profile}});
    ASSERT_TRUE(id) << id.error();
    // The harness's own application hears the events; the history shows the session's end.
    ++pushed;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (capture.records().size() < pushed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  const auto team = capture.notes_in("stdio:team-kb");
  ASSERT_EQ(team.size(), 1u);
  EXPECT_NE(team[0].find("# Alpha"), std::string::npos) << team[0];
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["gbrain"], "team");
  EXPECT_EQ(records[1]["gbrain"], "gbrain-default");

  // Counted before the refused call and compared after it: an unknown profile is turned down
  // before an engine is started, so nothing can end up in another base.
  const auto runs = capture.engine_calls().size();
  EXPECT_EQ(harness.call("start_auto_session", {{"files", {a}}, {"profile", "weg"}}),
            std::unexpected(std::string("Brain-Profil nicht gefunden: weg")));
  EXPECT_EQ(capture.engine_calls().size(), runs);
  // The history is written before a session's end goes out through the harness's handle.
  EXPECT_TRUE(harness.app.wait_for_session_ends(2, patience));
}

// ---- a base that is no longer configured ----------------------------------------------------

std::size_t stored_notes(const Capture& capture) {
  // Counts across all bases and not just the expected one, so that a note that went to the wrong
  // base is noticed too.
  std::size_t count = 0;
  for (const auto& [url, pages] : parloom::testing::stand_in_pages(capture.home.path() / "brains")) {
    count += pages.size();
  }
  return count;
}

// Every path that changes a base refuses one that settings no longer hold, as the page commands
// do, instead of pushing into the default base; and loses nothing.
TEST(RemovedBase, EveryChangeNamingItIsRefusedAndLosesNothing) {
  const std::string refused = "Brain-Profil nicht gefunden: weg";
  struct Case {
    const char* path;
    // Gets the change ready (a record, a waiting preview, a dropped file) and runs it; its error.
    std::function<std::string(Capture&, parloom::testing::CommandHarness&)> change;
    std::string error;
    // What is still there, and still usable, afterwards.
    std::function<void(Capture&)> kept;
  };
  // A success is turned into a text as well. A change that went through by mistake then shows in
  // the failed comparison with what it answered.
  const auto answer_error = [](const core::ipc::Answer& answer) {
    return answer ? "answered " + answer->dump() : answer.error();
  };
  // The preview still waits: the next decision is the one the engine takes, and its base is the
  // one the history names.
  const auto preview_still_waits = [](Capture& c) {
    // The first event recorded is the start of the only session in this Capture, so its id can be
    // taken from there.
    const auto session = c.app.engine_events().front()["session"].get<std::uint64_t>();
    ASSERT_TRUE(confirm_decision(*c.pipeline, session, {.decision = "push", .gbrain_profile = "team"}));
    EXPECT_EQ(kinds(c.wait_for_end(session)).back(), "session_done");
    EXPECT_EQ(c.notes_in("stdio:team-kb").size(), 1u);
    const auto records = c.records();
    // One record only: the refused decision left no trace, neither as a failure nor as a skipped
    // file.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["gbrain"], "team");
  };
  const std::vector<Case> cases = {
      {"a watch folder's auto-push",
       [](Capture& c, parloom::testing::CommandHarness& harness) {
         const fs::path folder = c.home.path() / "watch";
         EXPECT_TRUE(settings::update([&](settings::Settings& s) {
           s.watch_folders = {{.path = folder.string(), .auto_push = true, .gbrain_profile = "weg"}};
         }));
         const fs::path file = c.home.write("watch/a.md", "# Alpha\n");
         // The file is dated 10 s back so that the pass takes it as fully written. A file changed
         // just now could be left for a later pass.
         const auto settled = fs::file_time_type::clock::now() - 10s;
         fs::last_write_time(file, settled);
         // A single pass is run by hand, which avoids waiting for a timer. Its error has no caller
         // to go to, so the test reads it from the notification.
         inbox::watch_pass(lib::watch_targets({harness.app, *harness.state}));
         const auto banners = c.notifications(1);
         return banners.empty() ? std::string("no notification") : banners.front();
       },
       "Auto-Push fehlgeschlagen: " + refused,
       [](Capture& c) {
         // The dropped file has been moved to the folder for imported files, not deleted, so its
         // text is still there although the push never started.
         EXPECT_TRUE(fs::exists(c.home.path() / "watch" / "Importiert" / "a.md"));
         EXPECT_TRUE(c.records().empty()) << "as after any failed auto-push start";
       }},
      {"\"Erneut senden\" of a history record",
       [](Capture& c, parloom::testing::CommandHarness&) {
         // The record names the missing base itself, as it would if the base had been removed
         // after the failed push.
         history::append({{"event", "failed"}, {"file", c.file("a.md", "# Alpha\n")}, {"error", "offline"},
                          {"retry", {{"attempt", 1}}}},
                         nullptr, "weg");
         const auto retried = retry_push(c.app, c.pipeline, 0);
         return retried ? "started " + std::to_string(*retried) : retried.error();
       },
       refused,
       [](Capture&) {
         const auto list = history::get_history();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0]["status"], "failed");
         EXPECT_EQ(list[0]["error"], "offline");
         EXPECT_EQ(retry_folders(), Strings{});
       }},
      {"a decision naming the base chosen in the preview",
       [](Capture& c, parloom::testing::CommandHarness&) {
         const auto a = c.file("a.md", "# Alpha\n");
         const auto session = c.start({a}, false);
         c.wait_for_preview(a);
         const auto decided = confirm_decision(*c.pipeline, session, {.decision = "push", .gbrain_profile = "weg"});
         return decided ? std::string("decided") : decided.error();
       },
       refused,
       preview_still_waits},
      {"a push without a choice from a session whose own base was removed while its preview waits",
       [](Capture& c, parloom::testing::CommandHarness&) {
         // The base must exist when the session starts, or the start itself would be refused. It
         // is removed only once the preview waits, so the refusal has to come from the decision,
         // which names no base at all.
         EXPECT_TRUE(settings::update([](settings::Settings& s) {
           s.gbrain_profiles.push_back({.id = "weg", .name = "Weg", .url = "stdio:weg-kb"});
         }));
         const auto a = c.file("a.md", "# Alpha\n");
         const auto session = c.start({a}, false, "weg");
         c.wait_for_preview(a);
         EXPECT_TRUE(settings::update([](settings::Settings& s) {
           std::erase_if(s.gbrain_profiles, [](const auto& p) { return p.id == "weg"; });
         }));
         const auto decided = confirm_decision(*c.pipeline, session, {.decision = "push"});
         return decided ? std::string("decided") : decided.error();
       },
       refused,
       preview_still_waits},
      {"a meeting's attachment",
       [&](Capture& c, parloom::testing::CommandHarness& harness) {
         return answer_error(harness.call("push_meeting_attachment",
                                          {{"path", c.file("agenda.md", "# Agenda\n")}, {"profile", "weg"}}));
       },
       refused, [](Capture&) {}},
      {"a meeting's note",
       [&](Capture&, parloom::testing::CommandHarness& harness) {
         return answer_error(harness.call("finalize_meeting",
                                          {{"payload", {{"title", "Sync"}, {"body", "B"}}}, {"profile", "weg"}}));
       },
       refused, [](Capture&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The Capture comes before the harness, so the harness finds the temporary home and its
    // settings in place when it is created.
    Capture capture;
    parloom::testing::CommandHarness harness;
    const std::string error = c.change(capture, harness);
    EXPECT_EQ(error, c.error);
    // Has to be checked before the next step, as two of the cases then push a note to prove that
    // their preview is still usable.
    EXPECT_EQ(stored_notes(capture), 0u) << "nothing went into another base";
    c.kept(capture);
  }
}

// A default that names no configured base (a settings file edited by hand) falls back to the
// first base: the session's preview, its pushes and their history all name that base.
TEST(RemovedBase, ADefaultNamingNoBaseIsRecordedAsTheBaseItFallsBackTo) {
  Capture capture;
  EXPECT_TRUE(settings::update([](settings::Settings& s) { s.default_gbrain = "weg"; }));
  // Read from the settings instead of written out, so the test depends on the order of the bases
  // and not on what the first one is called.
  const std::string first = settings::load().gbrain_profiles.front().id;
  const auto a = capture.file("a.md", "# Alpha\n");
  const auto session = capture.start({a}, false);
  EXPECT_EQ(capture.wait_for_preview(a).value("gbrain", ""), first);
  ASSERT_TRUE(confirm_decision(*capture.pipeline, session, {.decision = "push"}));
  EXPECT_EQ(kinds(capture.wait_for_end(session)).back(), "session_done");
  // One note in all bases together: falling back neither lost the text nor sent it twice.
  EXPECT_EQ(stored_notes(capture), 1u);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["gbrain"], first);
}

}  // namespace
}  // namespace parloom::pipeline
