/*
 * Runs data imports and exports against a scripted engine process and checks the "data-event"
 * reports that reach the app. A job places its engine in the shared DataSlot, a reader forwards
 * the engine's reports, and the slot is emptied once the engine is reaped. FERRYDOCK_DATA_SCENARIO
 * makes the engine crash, linger, print junk or run slowly, and each such job must still end in
 * exactly one final report. The NotesImport fixture puts the Apple Notes export in front of that
 * import and also checks that its temporary folder disappears. Tests that run several jobs call
 * next_job before each later one, so that old reports are not counted again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/state.h"
#include "capture/apple_notes.h"
#include "capture/data.h"
#include "support/commands.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scripted_engine.h"

namespace parloom::data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using parloom::testing::RecordingAppHandle;
using parloom::testing::ScriptedEngine;

// Data jobs against the stand-in engine, with its store in the test's home.
class DataJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.profiles({{"kb1", "Eins"}});
    engine_.env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
    engine_.env.set("FERRYDOCK_STORE_DIR", (engine_.home.path() / "store").string());
    engine_.env.unset("FERRYDOCK_DATA_SCENARIO");
    fs::create_directories(source());
    // Each file becomes one note, so these three are the counts of 3 expected below. The temporary
    // stream closes at the end of its statement, which puts the content on disk before an engine
    // starts.
    for (const char* name : {"a", "b", "c"}) std::ofstream(source() / (std::string(name) + ".md")) << name;
  }

  fs::path source() const { return engine_.home.path() / "vault"; }

  // The reports since the last `next_job`.
  std::vector<json> data_events() const {
    std::vector<json> out;
    for (const auto& e : app_.events()) {
      if (e.name == "data-event") out.push_back(e.payload);
    }
    // Drops the reports of earlier jobs. With seen_ at 4 and six reports recorded, the last two
    // remain; the min keeps the erase within the vector.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, out.size())));
    return out;
  }
  void next_job() {
    // data_events hides the first seen_ reports, so the mark is reset to 0 before counting.
    // Otherwise only the new reports would be counted and the mark would land too early.
    seen_ = 0;
    seen_ = data_events().size();
  }
  std::size_t seen_ = 0;

  // value() throws on JSON that is not an object, so the type is tested first.
  static bool is_done(const json& e) { return e.is_object() && e.value("event", "") == "done"; }

  // Waits for the job's final report, then a little longer for anything after it.
  std::vector<json> until_done(std::chrono::milliseconds patience = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      auto events = data_events();
      if (std::any_of(events.begin(), events.end(), is_done)) {
        std::this_thread::sleep_for(200ms);
        return data_events();
      }
      std::this_thread::sleep_for(10ms);
    }
    return data_events();
  }

  bool slot_empty() {
    std::lock_guard lock(slot_->mutex);
    return !slot_->child;
  }
  // The reader reaps the engine after its last line, so the slot empties a moment after "done".
  bool slot_empties() {
    // Polls for up to 5 s, 500 times 10 ms, and then gives the slot's state at that moment.
    for (int i = 0; i < 500 && !slot_empty(); ++i) std::this_thread::sleep_for(10ms);
    return slot_empty();
  }

  ScriptedEngine engine_;
  RecordingAppHandle app_;
  std::shared_ptr<DataSlot> slot_ = std::make_shared<DataSlot>();
};

TEST_F(DataJobs, ForwardsEachReportAndOnlyTheEnginesFinalOne) {
  ASSERT_TRUE(data_import(app_, slot_, source().string()));
  const auto events = until_done();
  // Three files give four reports: the third has counted all 3 items as done, and the fourth is
  // the engine's final one.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["done"], 3);
  EXPECT_EQ(events[3]["ok"], 3);
  EXPECT_EQ(events[3]["aborted"], false);
  EXPECT_TRUE(slot_empties());
}

TEST_F(DataJobs, OneJobAtATimeAndAnotherOnceItEnded) {
  // Slow items keep the first job running while the second start is tried.
  engine_.env.set("FERRYDOCK_DATA_SCENARIO", "slow-items");
  ASSERT_TRUE(data_import(app_, slot_, source().string()));
  bool hook_ran = false;
  // The hook sets a plain bool, which is enough because a refused start runs it on this thread
  // before returning.
  EXPECT_EQ(spawn_data(app_, slot_, {"--export-zip", (engine_.home.path() / "x.zip").string()},
                       [&] { hook_ran = true; }),
            std::unexpected(std::string("Es läuft bereits ein Import/Export")));
  EXPECT_TRUE(hook_ran);  // a refused start ends at once
  until_done();
  engine_.env.unset("FERRYDOCK_DATA_SCENARIO");
  ASSERT_TRUE(slot_empties());
  // Without this mark until_done would find the import's "done" and return before the export had
  // finished.
  next_job();
  EXPECT_TRUE(data_export(app_, slot_, (engine_.home.path() / "x.zip").string()));
  EXPECT_EQ(until_done().back()["ok"], 3);  // the notes just imported; its reader is done with app_
}

TEST_F(DataJobs, AnEndWithoutFinalReportGetsOneAbortedReport) {
  for (const char* scenario : {"crash-midway", "no-final"}) {
    next_job();
    engine_.env.set("FERRYDOCK_DATA_SCENARIO", scenario);
    ASSERT_TRUE(data_import(app_, slot_, source().string()));
    const auto events = until_done();
    ASSERT_FALSE(events.empty()) << scenario;
    // The engine sent no final report of its own, so the last one must equal aborted_done(), and
    // the count below rules out a second.
    EXPECT_EQ(events.back(), aborted_done()) << scenario;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_done), 1) << scenario;
  }
}

TEST_F(DataJobs, JunkLinesAreDropped) {
  engine_.env.set("FERRYDOCK_DATA_SCENARIO", "junk");
  ASSERT_TRUE(data_import(app_, slot_, source().string()));
  const auto events = until_done();
  // The same four reports as in an undisturbed import: junk is neither forwarded nor does it cost
  // a real report.
  EXPECT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_TRUE(e.is_object()) << e;
}

TEST_F(DataJobs, CancelEndsTheJobAndItsGrandchildWithinTwoSeconds) {
  for (const char* scenario : {"slow-items", "grandchild"}) {
    next_job();
    engine_.env.set("FERRYDOCK_DATA_SCENARIO", scenario);
    ASSERT_TRUE(data_import(app_, slot_, source().string()));
    // Waits up to 5 s for the first report, so that the cancel hits a job that is really under
    // way.
    for (int i = 0; i < 500 && data_events().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the grandchild is up
    const auto cancelled = std::chrono::steady_clock::now();
    data_cancel(*slot_);
    const auto events = until_done(2s);
    // The extra 200 ms is the pause until_done makes after seeing the final report; the job itself
    // has 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s + 200ms) << scenario;
    ASSERT_FALSE(events.empty()) << scenario;
    EXPECT_EQ(events.back(), aborted_done()) << scenario;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_done), 1) << scenario;
    EXPECT_TRUE(slot_empties()) << scenario;
  }
  data_cancel(*slot_);  // nothing running: nothing happens
}

TEST_F(DataJobs, AnEngineThatCannotStartLeavesTheSlotEmpty) {
  // The interpreter's path names nothing, so the start itself fails. No reader exists then, which
  // is why the slot is checked at once and without polling.
  engine_.env.set("FERRYDOCK_PYTHON", (engine_.home.path() / "no-python").string());
  const auto started = data_import(app_, slot_, source().string());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("Engine nicht startbar: ")) << started.error();
  EXPECT_TRUE(slot_empty());
}

TEST_F(DataJobs, NamesThatAreNotUtf8CostNoReport) {
  // Such a name reaches the reports as lone surrogate escapes; it reads as U+FFFD.
  const std::string bad = "\xFF", replaced = "\xEF\xBF\xBD";
  std::ofstream(source() / ("n" + bad + ".md")) << "n";
  const fs::path zip = engine_.home.path() / ("Export-" + bad + ".zip");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string field;  // a report holds it with U+FFFD in place of the bad byte
    std::string shown;
  };
  const Case cases[] = {
      {"import, a file's name", {"--import-dir", source().string()}, "current", "n" + replaced + ".md"},
      {"export, the target", {"--export-zip", zip.string()}, "target",
       (engine_.home.path() / ("Export-" + replaced + ".zip")).string()},
  };
  // The two jobs share one slot, so each must have left it before the next starts; otherwise that
  // one would be refused.
  for (const auto& c : cases) {
    next_job();
    ASSERT_TRUE(spawn_data(app_, slot_, c.args)) << c.what;
    const auto events = until_done();
    ASSERT_FALSE(events.empty()) << c.what;
    EXPECT_EQ(events.back()["aborted"], false) << c.what;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_done), 1) << c.what;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const json& e) { return e.value(c.field, "") == c.shown; }))
        << c.what;
    ASSERT_TRUE(slot_empties()) << c.what;
  }
}

// An engine that closed its output but goes on: a cancel still reaches it, and without one its
// group is killed after the grace. Either way the job ends as aborted and the slot is free.
TEST_F(DataJobs, AnEngineThatLingersAfterItsOutputEndedIsStillEnded) {
  const fs::path pid_file = engine_.home.path() / "engine.pid";
  engine_.env.set("FERRYDOCK_DATA_SCENARIO", "linger");
  engine_.env.set("FERRYDOCK_DATA_PIDFILE", pid_file.string());
  struct Case {
    const char* what;
    bool cancel;
    std::chrono::milliseconds grace;
  };
  // The cancelled case keeps the default grace, while the other shortens it to 200 ms so that the
  // kill comes soon without a cancel.
  const Case cases[] = {{"cancelled", true, ReaderRun().exit_grace}, {"outstays the grace", false, 200ms}};
  for (const auto& c : cases) {
    next_job();
    // The previous case's file has to go first, or the loop below would find it at once and read
    // the pid of an engine that has already ended.
    fs::remove(pid_file);
    // Atomic because the hook runs on the reader's thread while this one polls the flag.
    std::atomic<bool> ended = false;
    ASSERT_TRUE(spawn_data(app_, slot_, {"--import-dir", source().string()}, [&] { ended = true; },
                           {.exit_grace = c.grace}))
        << c.what;
    for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid_file)) << c.what;
    const pid_t engine = std::stoi(parloom::testing::read_file(pid_file));
    if (c.cancel) data_cancel(*slot_);
    for (int i = 0; i < 2000 && !ended; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended) << c.what;
    EXPECT_FALSE(parloom::testing::alive(engine)) << c.what;
    EXPECT_EQ(until_done().back(), aborted_done()) << c.what;
    // Checked without polling: by the time the end hook has run, the slot must already be free for
    // another job.
    EXPECT_TRUE(slot_empty()) << c.what;
  }
}

TEST_F(DataJobs, AReaderThatCannotStartEndsTheJobAtOnce) {
  engine_.env.set("FERRYDOCK_DATA_SCENARIO", "slow-items");
  bool hook_ran = false;
  pid_t engine = 0;
  // Replaces the thread start with one that fails. Before it throws it reads the engine's pid from
  // the slot, so the engine must already be stored there and the slot's mutex must be free at that
  // moment.
  const ReaderRun no_thread{.start_thread = [&](std::function<void()>) {
    {
      std::lock_guard lock(slot_->mutex);
      engine = slot_->child->pid();
    }
    throw std::system_error(EAGAIN, std::generic_category(), "kein Thread");
  }};
  const auto started = spawn_data(app_, slot_, {"--import-dir", source().string()}, [&] { hook_ran = true; }, no_thread);
  ASSERT_FALSE(started);
  // Only the start is compared because std::system_error appends the description of EAGAIN to the
  // text it was given.
  EXPECT_TRUE(started.error().starts_with("Lesethread konnte nicht gestartet werden: kein Thread")) << started.error();
  EXPECT_TRUE(hook_ran);  // what the job would have cleaned up goes now
  EXPECT_TRUE(slot_empty());
  ASSERT_GT(engine, 0);
  // A killed process keeps its /proc entry until its parent has waited for it, so a missing entry
  // proves the reaping as well as the kill.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(engine))) << "the engine is killed and reaped";

  engine_.env.unset("FERRYDOCK_DATA_SCENARIO");
  // A full import afterwards shows that the failed start left nothing in the slot that blocks
  // later jobs.
  ASSERT_TRUE(data_import(app_, slot_, source().string()));
  EXPECT_EQ(until_done().back()["ok"], 3);
}

// The Notes import end to end on the stand-ins: osascript, textutil and the engine.
class NotesImport : public DataJobs {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it prepares the engine and the source folder; only the Notes
    // variables are added here.
    DataJobs::SetUp();
    engine_.env.unset("PARLOOM_STANDIN_OSASCRIPT");
    engine_.env.unset("PARLOOM_STANDIN_TEXTUTIL_FAIL");
  }
  // The ordered JSON type keeps folders in the order written. Plain nlohmann::json sorts its keys,
  // which would put "Arbeit" before "Notizen" and change which "Plan" gets which number.
  void notes(const nlohmann::ordered_json& folders) { engine_.env.set("PARLOOM_STANDIN_NOTES", folders.dump()); }

  // Export folders left in the temporary directory.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(engine_.temp_dir())) {
      if (entry.path().filename().string().starts_with("parloom-notes-")) found.push_back(entry.path());
    }
    return found;
  }

  std::vector<std::string> page_titles() const {
    std::vector<std::string> titles;
    const fs::path store = engine_.home.path() / "store";
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
      // Pages in .trash are deleted ones and would falsify the list of titles.
      if (entry.path().extension() != ".md" || entry.path().parent_path().filename() == ".trash") continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        // The 7 is the length of "title: ". What follows is a JSON string, so parsing removes its
        // quotes and escapes.
        if (line.starts_with("title: ")) titles.push_back(json::parse(line.substr(7)).get<std::string>());
      }
    }
    // The sort goes by bytes, so capitals come before small letters: "Plan (3)" stands before
    // "a-b- c" in the expected lists.
    std::sort(titles.begin(), titles.end());
    return titles;
  }

  core::ipc::Context context() { return {app_, state_}; }

  // The base class is complete before this initialiser runs, so slot_ is already set. Sharing the
  // pointer makes data_cancel and slot_empties act on the same slot that the Notes import uses.
  SharedState state_ = [this] {
    SharedState s;
    s.data_slot = slot_;
    return s;
  }();
};

TEST_F(NotesImport, ConvertsUniqueNamesImportsAndRemovesTheFolder) {
  // Six notes go in and five come out, since the one with a null body yields no file. Names are
  // made unique across folders: "Plan" and "plan" in the first push the "Plan" in the second to
  // "Plan (3)". The blank name becomes "Notiz".
  notes({{"Notizen",
          {{{"name", "Plan"}, {"body", "<p>eins</p>"}},
           {{"name", "plan"}, {"body", "<p>zwei</p>"}},
           {{"name", "Ohne Datei"}, {"body", nullptr}},
           {{"name", "a/b: c"}, {"body", "<p>drei</p>"}},
           {{"name", "   "}, {"body", "<p>vier</p>"}}}},
         {"Arbeit", {{{"name", "Plan"}, {"body", "<p>fünf</p>"}}}}});
  EXPECT_EQ(apple_notes::import_apple_notes(app_, state_.data_slot, std::nullopt), 5u);
  const auto events = until_done();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["ok"], 5);
  EXPECT_EQ(page_titles(), (std::vector<std::string>{"Notiz", "Plan", "Plan (3)", "a-b- c", "plan (2)"}));
  // The folder is removed when the job ends, which can be shortly after the final report, so up to
  // 1 s is allowed.
  for (int i = 0; i < 100 && !leftovers().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(NotesImport, OneFolderOnly) {
  notes({{"Notizen", {{{"name", "Eins"}, {"body", "<p>1</p>"}}}},
         {"Arbeit", {{{"name", "Zwei"}, {"body", "<p>2</p>"}}, {{"name", "Drei"}, {"body", "<p>3</p>"}}}}});
  // The return value counts only the notes of the named folder, and the store holds no page from
  // "Notizen".
  EXPECT_EQ(apple_notes::import_apple_notes(app_, state_.data_slot, "Arbeit"), 2u);
  until_done();
  EXPECT_EQ(page_titles(), (std::vector<std::string>{"Drei", "Zwei"}));
}

TEST_F(NotesImport, FailuresLeaveNoFolderBehind) {
  const std::string none = "Keine Notizen gefunden (leerer Ordner oder Export fehlgeschlagen)";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> folder;
    std::string error_start;
  };
  // The rows depend on their order: "denied" leaves the osascript variable set, and the row after
  // it unsets it so that the export gets as far as the conversion.
  const Case cases[] = {
      {"empty", [&] { notes({{"Notizen", json::array()}}); }, std::nullopt, none},
      {"unknown folder", [&] { notes({{"Notizen", json::array()}}); }, "Fehlt", "Notizen.app-Zugriff fehlgeschlagen"},
      {"denied", [&] { engine_.env.set("PARLOOM_STANDIN_OSASCRIPT", "deny"); }, std::nullopt,
       "Notizen.app-Zugriff fehlgeschlagen"},
      {"conversion fails",
       [&] {
         engine_.env.unset("PARLOOM_STANDIN_OSASCRIPT");
         notes({{"Notizen", {{{"name", "A"}, {"body", "<p>a</p>"}}}}});
         engine_.env.set("PARLOOM_STANDIN_TEXTUTIL_FAIL", "kaputt");
       },
       std::nullopt, none},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto got = apple_notes::import_apple_notes(app_, state_.data_slot, c.folder);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.what << ": " << got.error();
    // No waiting here: an import that returns an error must have removed its folder before
    // returning.
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
}

TEST_F(NotesImport, ARefusedJobStartRemovesTheFolder) {
  notes({{"Notizen", {{{"name", "A"}, {"body", "<p>a</p>"}}}}});
  // A job that runs until it is cancelled, however long the export before the second start takes.
  engine_.env.set("FERRYDOCK_DATA_SCENARIO", "grandchild");
  ASSERT_TRUE(data_import(app_, slot_, source().string()));
  // The export itself succeeds and only the engine start is refused, because the slot is taken.
  // The folder exists by then, and the refused start has to remove it.
  EXPECT_EQ(apple_notes::import_apple_notes(app_, state_.data_slot, std::nullopt),
            std::unexpected(std::string("Es läuft bereits ein Import/Export")));
  EXPECT_TRUE(leftovers().empty());
  // The first job does not end by itself, so it is cancelled and awaited before the fixture's
  // members go away.
  data_cancel(*slot_);
  until_done();
}

TEST(DataCommands, AnswerThroughTheTable) {
  ScriptedEngine engine;
  parloom::testing::CommandHarness harness;
  // Cancelling with no job running is a success that answers null, while an export without its
  // arguments is an error.
  EXPECT_EQ(harness.call("data_cancel").value(), nullptr);
  const auto missing = harness.call("data_export");
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace parloom::data
