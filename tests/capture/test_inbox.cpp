#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <utime.h>

#include "app/lib.h"
#include "app/state.h"
#include "capture/capture.h"
#include "capture/history.h"
#include "capture/inbox.h"
#include "capture/pipeline.h"
#include "core/folder_watch.h"
#include "core/process.h"
#include "core/services.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/file_size_limit.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/scripted_engine.h"
#include "support/startup_files.h"
#include "support/temp_home.h"

namespace parloom::inbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parloom::testing::RecordingAppHandle;
using parloom::testing::ScopedEnv;
using parloom::testing::ScriptedEngine;
using parloom::testing::TempHome;

// Writes a file whose modification time lies `age` in the past (negative: in the future).
fs::path file_aged(const fs::path& path, std::chrono::seconds age, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const struct utimbuf times{seconds, seconds};
  ::utime(path.c_str(), &times);
  return path;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> filenames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(fs::path(p).filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CollectReady, TakesSettledVisibleFilesAndLinksToFiles) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  ensure_dirs(folder);
  file_aged(folder / "old.txt", 5s);
  file_aged(folder / "two.txt", 3s);
  file_aged(folder / "fresh.txt", 0s);
  file_aged(folder / "one-second.txt", 1s);
  file_aged(folder / "future.txt", -60s);
  file_aged(folder / ".hidden", 5s);
  file_aged(folder / "sub" / "inner.txt", 5s);
  file_aged(home.path() / "elsewhere.txt", 5s);
  fs::create_symlink(home.path() / "elsewhere.txt", folder / "link.txt");
  fs::create_symlink(home.path() / "missing.txt", folder / "dangling.txt");

  const Collected got = collect_ready_in(folder);
  EXPECT_EQ(filenames(got.paths), (std::vector<std::string>{"link.txt", "old.txt", "two.txt"}));
  for (const auto& p : got.paths) EXPECT_EQ(fs::path(p).parent_path(), folder / "Importiert");
  EXPECT_TRUE(got.pending);  // the fresh and future files wait
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{".hidden", "Importiert", "dangling.txt", "fresh.txt",
                                                        "future.txt", "one-second.txt", "sub"}));
}

TEST(CollectReady, FindsAFreeNameBesideEarlierImports) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  const std::pair<const char*, const char*> cases[] = {
      {"notes.txt", "notes-2.txt"}, {"report.tar.gz", "report.tar-1.gz"}, {"README", "README-1"}};
  file_aged(folder / "Importiert" / "notes.txt", 9s);
  file_aged(folder / "Importiert" / "notes-1.txt", 9s);
  file_aged(folder / "Importiert" / "report.tar.gz", 9s);
  fs::create_directories(folder / "Importiert" / "README");  // a folder blocks the name too
  for (const auto& [name, expected] : cases) file_aged(folder / name, 5s);
  const auto got = filenames(collect_ready(folder));
  for (const auto& [name, expected] : cases) {
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << name;
  }
}

// What is noted before the move is where the files go, each under a name of its own; a note that
// cannot be written keeps them in the folder for the next pass.
TEST(CollectReady, TheNoteBeforeTheMoveNamesEveryTargetElseNothingMoves) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  file_aged(folder / "Importiert" / "a.txt", 9s);
  file_aged(folder / "a.txt", 5s);
  file_aged(folder / "a-1.txt", 5s);
  std::vector<std::string> noted;
  const Collected refused = collect_ready_in(folder, [&](const std::vector<std::string>& targets) {
    noted = targets;
    return false;
  });
  EXPECT_TRUE(refused.paths.empty());
  EXPECT_TRUE(refused.pending);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"Importiert", "a-1.txt", "a.txt"}));
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_NE(noted[0], noted[1]);

  const Collected got = collect_ready_in(folder, [&](const std::vector<std::string>& targets) {
    noted = targets;
    return true;
  });
  EXPECT_EQ(got.paths, noted);
  EXPECT_EQ(names_in(folder / "Importiert"), (std::vector<std::string>{"a-1.txt", "a-2.txt", "a.txt"}));
}

TEST(CollectReady, AReadOnlyImportFolderLeavesFilesPending) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  ensure_dirs(folder);
  file_aged(folder / "a.txt", 5s);
  fs::permissions(folder / "Importiert", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const Collected got = collect_ready_in(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(folder / "Importiert", fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root renames anyway";
  EXPECT_TRUE(got.paths.empty());
  EXPECT_TRUE(got.pending);
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

TEST(CollectReady, AFailedMoveLeavesTheFilePending) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  fs::create_directories(folder);
  std::ofstream(folder / "Importiert") << "a file where the folder belongs";
  file_aged(folder / "a.txt", 5s);
  const Collected got = collect_ready_in(folder);
  EXPECT_TRUE(got.paths.empty());
  EXPECT_TRUE(got.pending);
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
}

// A name that is not valid UTF-8 would read as another name ("s\uFFFDport.md") that may belong
// to another file: such a file stays where it is, and only the others are taken.
TEST(CollectReady, AFileWhoseNameIsNotTextStaysWhereItIs) {
  TempHome home;
  const fs::path folder = home.path() / "in";
  file_aged(folder / "r\xe4port.md", 5s, "mine");
  file_aged(folder / "Importiert" / "r\xef\xbf\xbdport.md", 9s, "an older file");
  file_aged(folder / "ok.md", 5s);
  const Collected got = collect_ready_in(folder);
  EXPECT_EQ(filenames(got.paths), (std::vector<std::string>{"ok.md"}));
  EXPECT_TRUE(got.names_not_text);
  EXPECT_FALSE(got.pending) << "nothing to look at again before the folder changes";
  EXPECT_EQ(parloom::testing::read_file(folder / "r\xe4port.md"), "mine");
  EXPECT_EQ(names_in(folder / "Importiert"), (std::vector<std::string>{"ok.md", "r\xef\xbf\xbdport.md"}));
}

TEST(CollectReady, AMissingFolderGivesNothing) {
  TempHome home;
  EXPECT_TRUE(collect_ready(home.path() / "absent").empty());
}

// Runs `start` in a copy of this process that is killed once `until` answers true. In the copy no
// file grows past `file_limit`, when there is one (a full disk).
void killed_when(const std::function<void()>& start, const std::function<bool()>& until,
                 std::optional<rlim_t> file_limit = std::nullopt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<parloom::testing::FileSizeLimit> full;
    if (file_limit) full.emplace(*file_limit);
    start();
    for (int i = 0; i < 3000; ++i) {
      if (until()) ::kill(::getpid(), SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was never killed: " << status;
}

// Killed once the engine `start` started sends `event`: at "session_started" the engine, in its
// own group, goes on without anyone to record its outcome; right after "session_done" its reader
// has written what it could.
void killed_at(RecordingAppHandle& app, const std::function<void()>& start, std::string_view event,
               std::optional<rlim_t> file_limit = std::nullopt) {
  killed_when(start, [&] {
    const auto sent = app.events();
    return std::ranges::any_of(sent, [&](const auto& one) {
      return one.payload.is_object() && one.payload.value("event", "") == event;
    });
  }, file_limit);
}

// What a start offers in the main window, its names sorted; in this process no file grows past
// `file_limit`, when there is one.
std::vector<std::string> offered_at_a_start(std::optional<rlim_t> file_limit = std::nullopt) {
  RecordingAppHandle app;
  auto state = make_shared_state();
  {
    std::optional<parloom::testing::FileSizeLimit> full;
    if (file_limit) full.emplace(*file_limit);
    offer_unfinished_auto_pushes(lib::intake({app, *state}));
  }
  app.run_ui_queue();
  std::vector<std::string> names;
  for (const auto& file : state->startup_files->take()) names.push_back(fs::path(file.path).filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The watcher against a scripted engine: each test writes its watch folders into the settings.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.profiles({{"kb1", "Eins"}, {"kb2", "Zwei"}});
    engine_.env.set("PARLOOM_STANDIN_NOTIFY_LOG", notify_log().string());
  }

  void folders(const std::vector<settings::WatchFolder>& list) {
    auto s = settings::load_without_probe();
    s.watch_folders = list;
    ASSERT_TRUE(settings::write_settings_file(s));
  }

  fs::path dir(const std::string& name) const { return engine_.home.path() / name; }
  fs::path notify_log() const { return engine_.home.path() / "notify.jsonl"; }

  bool pass() {
    const bool pending = watch_pass(lib::watch_targets({app_, *state_}));
    app_.run_ui_queue();
    return pending;
  }

  // A push of `file` into kb2 that failed with its retry data, as the history's newest record: its
  // id, pushed by the stand-in engine of `use_stand_in_engine`. From then on it takes its time before each file, so that a kill comes
  // before its first outcome.
  std::uint64_t failed_push(const fs::path& file) {
    file_aged(file, 5s, "# Fehler\n");
    engine_.env.set("FERRYDOCK_SESSION_SCENARIO", "fail-retry");
    EXPECT_TRUE(pipeline::spawn_session(app_, state_->pipeline, {file.string()}, true, "kb2"));
    EXPECT_TRUE(app_.wait_for_session_ends(++sessions_ended_, 30s));
    const auto newest = history::get_history().at(0);
    EXPECT_EQ(newest["file"], file.string());
    EXPECT_EQ(newest["has_retry"], true);
    engine_.env.set("FERRYDOCK_SESSION_SCENARIO", "slow-extract");
    engine_.env.set("FERRYDOCK_DELAY_MS", "1500");
    return newest["id"].get<std::uint64_t>();
  }

  fs::path failed_file() const { return dir("a") / "Importiert" / "failed.md"; }
  fs::path auto_pushed(const std::string& name) const { return dir("b") / "Importiert" / name; }

  // A push in a copy of this process that is killed once the engine sends `until` (see
  // killed_at): a retry of the record `retried`, else an auto-push into kb1 of a new file `name`
  // of folder b, which ends as auto_pushed(name).
  void push_in_a_copy(std::optional<std::uint64_t> retried, const std::string& name, std::string_view until,
                      std::optional<rlim_t> file_limit = std::nullopt) {
    RecordingAppHandle app;
    auto state = make_shared_state();
    killed_at(app, [&] {
      if (retried) {
        static_cast<void>(pipeline::retry_push(app, state->pipeline, *retried));
        return;
      }
      folders({{dir("b").string(), true, "kb1"}});
      file_aged(dir("b") / name, 5s, "# Neu\n");
      watch_pass(lib::watch_targets({app, *state}));
    }, until, file_limit);
    folders({});
  }

  // The newest record tells that the push of `file` may have gone through; the record it retried
  // is offered no more.
  void expect_told(const fs::path& file, std::optional<std::uint64_t> retried) {
    const auto list = history::get_history();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["file"], file.string());
    EXPECT_EQ(list[0]["status"], "failed");
    EXPECT_EQ(list[0]["error"], pipeline::unknown_outcome_text());
    EXPECT_EQ(list[0]["has_retry"], false);
    if (!retried) return;
    for (const auto& record : list) EXPECT_NE(record["id"], *retried);
    EXPECT_EQ(pipeline::retry_push(app_, state_->pipeline, *retried),
              std::unexpected(std::string("Verlaufseintrag nicht gefunden")));
  }

  bool wait_for_event(std::string_view event) {
    for (int i = 0; i < 3000; ++i) {
      const auto sent = app_.events();
      if (std::ranges::any_of(sent, [&](const auto& one) {
            return one.payload.is_object() && one.payload.value("event", "") == event;
          })) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The stand-in engine, which pushes into the knowledge-base folders of its store.
  void use_stand_in_engine() {
    engine_.env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
    engine_.env.set("FERRYDOCK_STORE_DIR", (engine_.home.path() / "store").string());
  }

  ScriptedEngine engine_;
  RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
  std::size_t sessions_ended_ = 0;
};

TEST_F(Watcher, HandsOverToTheMainWindowOncePerPass) {
  folders({{dir("a").string(), false, ""}, {dir("b").string(), false, ""}, {"   ", false, ""}});
  file_aged(dir("a") / "one.txt", 5s);
  file_aged(dir("b") / "two.txt", 5s);
  app_.build_window({.label = "main"});
  app_.hide_window("main");
  pass();
  EXPECT_EQ(filenames(parloom::testing::paths_of(state_->startup_files->take())), (std::vector<std::string>{"one.txt", "two.txt"}));
  const auto calls = app_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit files-received"), 1);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show main"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "focus main"), calls.end());
  EXPECT_TRUE(engine_.calls().empty());
}

TEST_F(Watcher, WithoutAMainWindowNothingIsCreated) {
  folders({{dir("a").string(), false, ""}});
  file_aged(dir("a") / "one.txt", 5s);
  pass();
  const auto calls = app_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "build main"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit files-received"), 1);
}

TEST_F(Watcher, AutoPushGroupsByProfile) {
  // The stand-in engine, which pushes without asking when told to; each knowledge base is a
  // folder of its store, named in its marker file.
  const fs::path store = engine_.home.path() / "store";
  engine_.env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  engine_.env.set("FERRYDOCK_STORE_DIR", store.string());
  folders({{dir("a").string(), true, "kb2"}, {dir("b").string(), true, "kb2"}, {dir("c").string(), true, ""}});
  file_aged(dir("a") / "a.md", 5s, "# A\n\neins\n");
  file_aged(dir("b") / "b.md", 5s, "# B\n\nzwei\n");
  file_aged(dir("c") / "c.md", 5s, "# C\n\ndrei\n");
  pass();
  const auto pages = [&] {
    std::map<std::string, std::vector<std::string>> by_url;
    for (const auto& [url, files] : parloom::testing::stand_in_pages(store)) {
      auto& names = by_url[url];
      for (const auto& file : files) names.push_back(file.stem().string());
    }
    return by_url;
  };
  const std::map<std::string, std::vector<std::string>> expected{{"kb:kb2", {"a", "b"}}, {"kb:kb1", {"c"}}};
  for (int i = 0; i < 500 && pages() != expected; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pages(), expected);  // kb1 is the default knowledge base
  EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty());
  // The pages are written before each session's reader sends its end; the readers use the
  // handle, so the test ends only after both ends came.
  EXPECT_TRUE(app_.wait_for_session_ends(2, 30s));
}

TEST_F(Watcher, AFailedAutoPushNotifiesOncePerGroupAndKeepsTheFiles) {
  engine_.env.set("FERRYDOCK_PYTHON", (engine_.home.path() / "no-python").string());
  folders({{dir("a").string(), true, "kb1"}, {dir("b").string(), true, ""}});
  file_aged(dir("a") / "a.txt", 5s);
  file_aged(dir("b") / "b.txt", 5s);
  pass();
  std::vector<nlohmann::json> notes;
  // Each banner goes through the osascript stand-in, an interpreter that may be slow to start.
  for (int i = 0; i < 1500 && notes.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    notes.clear();
    std::ifstream in(notify_log());
    for (std::string line; std::getline(in, line);) notes.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& note : notes) {
    EXPECT_EQ(note["title"], "Parloom");
    EXPECT_TRUE(note["body"].get<std::string>().starts_with("Auto-Push fehlgeschlagen: ")) << note;
  }
  EXPECT_TRUE(fs::exists(dir("a") / "Importiert" / "a.txt"));
  pass();
  EXPECT_TRUE(fs::exists(dir("a") / "Importiert" / "a.txt"));  // not offered again
}

TEST_F(Watcher, AFolderWithANameThatIsNotTextIsNamedOnceAndNothingOfItIsPushed) {
  folders({{dir("a").string(), true, ""}});
  file_aged(dir("a") / "s\xe4port.md", 5s);
  pass();
  pass();
  std::vector<nlohmann::json> notes;
  // The banner goes through the osascript stand-in, an interpreter that may be slow to start.
  for (int i = 0; i < 1500 && notes.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(notify_log());
    for (std::string line; std::getline(in, line);) notes.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0]["body"].get<std::string>().find("„" + dir("a").string() + "\""), std::string::npos) << notes[0];
  EXPECT_TRUE(fs::exists(dir("a") / "s\xe4port.md"));
  EXPECT_TRUE(engine_.calls().empty());
  EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty());
}

// The files of an auto-push moved into "Importiert" and a kill before their records: the next start
// offers each of them in the main window, waiting for a click, with the base it was meant for, and
// so does every start after it until the file has its record.
TEST_F(Watcher, FilesAKilledAutoPushLeftWithoutARecordAreOfferedAtTheNextStart) {
  engine_.env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  engine_.env.set("FERRYDOCK_STORE_DIR", (engine_.home.path() / "store").string());
  // An engine that ends before its first event leaves what a kill leaves: no record.
  engine_.env.set("FERRYDOCK_SESSION_SCENARIO", "crash-before-start");
  folders({{dir("a").string(), true, "kb2"}});
  for (const char* name : {"one.md", "two.md", "gone.md"}) file_aged(dir("a") / name, 5s, "# Notiz\n");
  pass();
  ASSERT_TRUE(app_.wait_for_session_ends(1, 30s));
  fs::remove(dir("a") / "Importiert" / "gone.md");
  // A failure with its record stays where it is.
  engine_.env.set("FERRYDOCK_SESSION_SCENARIO", "fail-retry");
  folders({{dir("a").string(), true, "kb2"}, {dir("c").string(), true, ""}});
  file_aged(dir("c") / "three.md", 5s, "# Drei\n");
  pass();
  ASSERT_TRUE(app_.wait_for_session_ends(2, 30s));
  engine_.env.unset("FERRYDOCK_SESSION_SCENARIO");
  folders({});

  RecordingAppHandle app;
  app.build_window({.label = "main"});
  auto state = make_shared_state();
  core::Services services;
  start_watcher(lib::watch_targets({app, *state}), services, {.interval = 10s});
  std::vector<capture::StartupFile> offered;
  for (int i = 0; i < 500 && offered.empty(); ++i) {
    app.wait_for_ui_work(10ms);
    app.run_ui_queue();
    offered = state->startup_files->take();
  }
  EXPECT_TRUE(services.stop(5s));
  std::vector<std::string> seen;
  for (const auto& file : offered) {
    seen.push_back(fs::path(file.path).lexically_relative(dir("a")).string() + (file.from_link ? " waits for a click" : "") + (file.confirm ? " asks before its push" : "") +
                   " for " + file.gbrain.value_or("?"));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Importiert/one.md asks before its push for kb2",
                                            "Importiert/two.md asks before its push for kb2"}));
  const auto calls = app.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit files-received"), 1);
  EXPECT_TRUE(fs::exists(dir("c") / "Importiert" / "three.md"));

  // A kill or a quit before the user decided: offered again.
  EXPECT_EQ(offered_at_a_start(), (std::vector<std::string>{"one.md", "two.md"}));
  // Skipped by the user in the push queue: the record of the session that took it over closes it.
  const std::string one = (dir("a") / "Importiert" / "one.md").string();
  const auto session = pipeline::spawn_session(app_, state_->pipeline, {one}, false, "kb2");
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(wait_for_event("preview_ready"));
  ASSERT_TRUE(pipeline::confirm_decision(*state_->pipeline, *session, {.decision = "skip"}));
  ASSERT_TRUE(app_.wait_for_session_ends(3, 30s));
  EXPECT_EQ(offered_at_a_start(), (std::vector<std::string>{"two.md"}));
}

// Parloom killed while the engine of a push works. The next start says in a failed record that the
// note may be there already, and offers neither the retried record nor the file for one more push;
// so also when a kill inside an earlier write left the journal's last line torn.
TEST_F(Watcher, AKillWhileAnEnginePushesIsToldAtTheNextStart) {
  use_stand_in_engine();
  EXPECT_EQ(pipeline::unknown_outcome_text(),
            "Parloom wurde beendet, bevor das Ergebnis dieses Pushs kam. Die Notiz ist womöglich schon im Gbrain — "
            "sieh dort nach, bevor du sie erneut sendest.");
  struct Case {
    const char* name;
    std::string torn;  // the journal's last line, left without its line feed
    bool retry;        // else an auto-push of a new file
  };
  const Case cases[] = {
      {"a retry", "", true},
      {"a retry after a torn note", R"({"recorded":"/w/Importiert/x.md)", true},
      {"a retry after a tail of zero bytes", std::string(37, '\0'), true},
      {"an auto-push", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retried = c.retry ? std::optional(failed_push(failed_file())) : std::nullopt;
    std::ofstream(push_journal::journal_path(), std::ios::app) << c.torn;
    push_in_a_copy(retried, "new.md", "session_started");
    EXPECT_TRUE(offered_at_a_start().empty());
    expect_told(retried ? failed_file() : auto_pushed("new.md"), retried);
  }
}

// A file pushed twice, and Parloom killed once the quicker push has its record: the other push is
// told at the next start, never lost, also where the two pushes retry two failed records of the
// file, the slower one's record offered no more.
TEST_F(Watcher, AKillAfterOnePushOfAFilePushedTwiceTellsTheOther) {
  use_stand_in_engine();
  const fs::path doc = dir("a") / "Importiert" / "doppelt.md";
  for (const bool retries : {false, true}) {
    SCOPED_TRACE(retries ? "retries of its two failed records" : "two pushes of the file");
    const auto slow = retries ? std::optional(failed_push(doc)) : std::nullopt;
    const auto quick = retries ? std::optional(failed_push(doc)) : std::nullopt;
    file_aged(doc, 5s, "# Doppelt\n");
    RecordingAppHandle app;
    auto state = make_shared_state();
    killed_at(app, [&] {
      const auto push = [&](std::optional<std::uint64_t> retried) {
        return retried ? pipeline::retry_push(app, state->pipeline, *retried)
                       : pipeline::spawn_session(app, state->pipeline, {doc.string()}, true, "kb2");
      };
      ::setenv("FERRYDOCK_SESSION_SCENARIO", "slow-extract", 1);
      ::setenv("FERRYDOCK_DELAY_MS", "3000", 1);
      if (!push(slow)) ::_exit(4);
      ::unsetenv("FERRYDOCK_SESSION_SCENARIO");
      if (!push(quick)) ::_exit(4);
    }, "session_done");
    EXPECT_TRUE(offered_at_a_start().empty());
    std::vector<std::string> outcomes;
    for (const auto& record : history::get_history()) {
      if (record["file"] != doc.string()) continue;
      outcomes.push_back(record["status"].get<std::string>() +
                         (record["error"] == pipeline::unknown_outcome_text() ? " with its outcome unknown" : ""));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"failed with its outcome unknown", "ok"}));
    // Both pushes may be in the knowledge base by now: neither is offered for one more.
    for (const auto retried : {slow, quick}) {
      if (!retried) continue;
      EXPECT_EQ(history::get_history_entry(*retried)->value("deleted", false), true);
    }
    for (const auto& record : history::get_history()) {
      if (record["file"] != doc.string()) continue;
      EXPECT_EQ(record["has_retry"], false);
      // The next case starts without them.
      ASSERT_TRUE(history::delete_history_entry(record["id"].get<std::uint64_t>()));
    }
  }
}

// Parloom killed at any step of a shared text's push: until its push is noted the text is still in
// the text service's file, and a start records nothing; from then on the file is gone and the next
// start tells that the text may have gone through, in a record that offers no retry, since the
// text is gone.
TEST_F(Watcher, ASharedTextKilledAtAnyStepIsInItsFileOrToldAtTheNextStart) {
  use_stand_in_engine();
  const fs::path calls = engine_.home.path() / "calls.jsonl";
  engine_.env.set("FERRYDOCK_CALL_LOG", calls.string());
  engine_.env.set("FERRYDOCK_SCENARIO", "slow");
  engine_.env.set("FERRYDOCK_SCENARIO_FLAGS", "--push-shared");
  engine_.env.set("FERRYDOCK_DELAY_MS", "3000");
  // The settings load asks the runtime for the built-in knowledge base's address while the
  // settings hold no base; the probe of this copy waits there until the kill.
  static std::atomic<bool> probing = false;
  const auto while_the_settings_load = [&] {
    auto s = settings::load_without_probe();
    s.gbrain_profiles.clear();
    ASSERT_TRUE(settings::write_settings_file(s));
    settings::set_local_url_probe([] {
      probing = true;
      while (true) ::pause();
      return std::string();
    });
  };
  // The engine's environment holds the system's proxy, which the stand-in for the system's tool
  // reads from a pipe here: it waits there until the kill, which closes the pipe's other end.
  const fs::path proxy = engine_.home.path() / "proxy";
  ASSERT_EQ(::mkfifo(proxy.c_str(), 0600), 0);
  const auto proxy_asked = [&] { return ::open(proxy.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) >= 0; };
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<bool()> until;
    bool in_its_file;
  };
  const Case cases[] = {
      {"while the settings load", while_the_settings_load, [] { return probing.load(); }, true},
      {"while the engine's environment is made",
       [&] { ::setenv("PARLOOM_STANDIN_SCUTIL_PROXY", proxy.c_str(), 1); }, proxy_asked, true},
      {"while the engine pushes", [] {},
       [&] { return parloom::testing::read_file(calls).find("--push-shared") != std::string::npos; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(history::history_path());
    const fs::path file = engine_.temp_dir() / "parloom-share.Xy12Ab";
    std::ofstream(file) << "Geteilt";
    RecordingAppHandle app;
    auto state = make_shared_state();
    killed_when(
        [&] {
          c.before();
          std::thread([&] { capture::push_shared_text_file(app, file, lib::shared_text_route(state->pipeline)); })
              .detach();
        },
        c.until);
    engine_.profiles({{"kb1", "Eins"}, {"kb2", "Zwei"}});
    EXPECT_TRUE(offered_at_a_start().empty());
    const auto list = history::get_history();
    if (c.in_its_file) {
      EXPECT_EQ(parloom::testing::read_file(file), "Geteilt");
      EXPECT_EQ(list.size(), 0u) << list;
      continue;
    }
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0]["file"].get<std::string>().starts_with("shared-text-")) << list[0];
    EXPECT_EQ(list[0]["name"], "Geteilter Text");
    EXPECT_EQ(list[0]["status"], "failed");
    EXPECT_EQ(list[0]["error"], pipeline::unknown_outcome_text());
    EXPECT_EQ(list[0]["has_retry"], false);
    EXPECT_EQ(pipeline::retry_push(app_, state_->pipeline, list[0]["id"].get<std::uint64_t>()),
              std::unexpected(std::string("retry_unavailable")));
    EXPECT_TRUE(offered_at_a_start().empty());
    EXPECT_EQ(history::get_history().size(), 1u) << "told once";
  }
}

// A disk too full for a record, though the journal's short lines still fit: the push stays noted
// until a start can record its outcome as unknown, and its file is never offered for one more
// push, also when that start finds the disk full itself.
TEST_F(Watcher, APushWhoseRecordFindsTheDiskFullIsToldLaterNeverOfferedAgain) {
  use_stand_in_engine();
  // An old record larger than every other file the runs write, which then stay below the limit.
  history::append({{"event", "pushed"}, {"file", "/alt.md"}, {"content", std::string(1 << 20, 'x')}}, nullptr, "");
  struct Case {
    const char* name;
    bool retry;         // else an auto-push of a new file
    const char* until;  // the engine's event at which the run is killed
    bool full_run;      // else the start after it finds the disk full
  };
  const Case cases[] = {
      {"an auto-push whose record does not fit", false, "session_done", true},
      {"a retry whose record and its fallback do not fit", true, "session_done", true},
      {"an auto-push killed, then a start on a full disk", false, "session_started", false},
      {"a retry killed, then a start on a full disk", true, "session_started", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto retried = c.retry ? std::optional(failed_push(failed_file())) : std::nullopt;
    const std::string name = "new-" + std::to_string(++n) + ".md";
    const rlim_t no_room = fs::file_size(history::history_path());
    push_in_a_copy(retried, name, c.until, c.full_run ? std::optional(no_room) : std::nullopt);
    if (!c.full_run) {
      const std::string before = parloom::testing::read_file(history::history_path());
      EXPECT_TRUE(offered_at_a_start(no_room).empty());
      EXPECT_EQ(parloom::testing::read_file(history::history_path()), before);
    }
    EXPECT_TRUE(offered_at_a_start().empty());
    expect_told(retried ? failed_file() : auto_pushed(name), retried);
  }
}

// Files offered after a kill that the user cancels in the push queue, by a file's ✕ or all at
// once, are not offered at the next start; a cancel of queued files ends no session.
TEST_F(Watcher, FilesCancelledInThePushQueueAreNotOfferedAgain) {
  const std::vector<std::string> names = {"one.pdf", "three.pdf", "two.pdf"};
  const auto path_of = [&](const std::string& name) { return (dir("a") / "Importiert" / name).string(); };
  for (const auto& name : names) {
    file_aged(path_of(name), 5s, "%PDF");
    ASSERT_TRUE(history::note_handed_over(1, {{path_of(name), "kb2"}}));
  }
  parloom::testing::CommandHarness harness;
  core::ProcessSpec launch{.argv = {"sleep", "30"}, .stdin_stream = core::Stream::null,
                           .stdout_stream = core::Stream::null, .stderr_stream = core::Stream::null};
  pipeline::Pipeline& sessions = *harness.state->pipeline;
  {
    std::lock_guard lock(sessions.mutex);
    sessions.children.insert_or_assign(7, pipeline::RunningChild{.process = *core::ChildProcess::spawn(launch)});
  }
  EXPECT_EQ(offered_at_a_start(), names);
  EXPECT_EQ(harness.call("cancel_session", {{"files", {path_of("one.pdf")}}}), core::ipc::Value(nullptr));
  EXPECT_EQ(offered_at_a_start(), (std::vector<std::string>{"three.pdf", "two.pdf"}));
  EXPECT_EQ(harness.call("cancel_session", {{"session", nullptr}, {"files", {path_of("two.pdf"), path_of("three.pdf")}}}),
            core::ipc::Value(nullptr));
  EXPECT_EQ(offered_at_a_start(), std::vector<std::string>{});

  // A file offered again, and a new file under its name handed over meanwhile to an auto-push
  // that a kill ended: the cancel of the offered one in the queue leaves the new one's note.
  ASSERT_TRUE(history::note_handed_over(5, {{path_of("one.pdf"), "kb2"}}));
  EXPECT_EQ(offered_at_a_start(), std::vector<std::string>{"one.pdf"});
  ASSERT_TRUE(history::note_handed_over(6, {{path_of("one.pdf"), "kb2"}}));
  EXPECT_EQ(harness.call("cancel_session", {{"files", {path_of("one.pdf")}}}), core::ipc::Value(nullptr));
  EXPECT_EQ(offered_at_a_start(), std::vector<std::string>{"one.pdf"});

  std::lock_guard lock(sessions.mutex);
  auto& running = sessions.children.at(7).process;
  EXPECT_FALSE(running.try_wait().has_value()) << "a cancel of queued files ended a session";
  running.kill_group();
  running.wait();
}

// "Importiert" was emptied and a new file took the name of one recorded long ago: only a record
// written after the hand-over counts, so it is offered.
TEST_F(Watcher, AReusedNameInImportiertIsOfferedAfterAKill) {
  const fs::path scan = dir("a") / "Importiert" / "scan.pdf";
  history::append({{"event", "pushed"}, {"file", scan.string()}}, nullptr, "");
  file_aged(scan, 5s, "%PDF");
  ASSERT_TRUE(history::note_handed_over(1, {{scan.string(), "kb2"}}));
  offer_unfinished_auto_pushes(lib::intake({app_, *state_}));
  app_.run_ui_queue();
  const auto offered = state_->startup_files->take();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].path, scan.string());
  EXPECT_TRUE(offered[0].confirm);
}

// The notes an earlier version kept in handed-over.json are offered as the journal's are, even
// where an older record names the same file, and the old file is gone once they are taken over.
TEST_F(Watcher, HandOversNotedByAnEarlierVersionAreOffered) {
  const fs::path scan = dir("a") / "Importiert" / "scan.pdf";
  history::append({{"event", "pushed"}, {"file", scan.string()}}, nullptr, "");
  file_aged(scan, 5s, "%PDF");
  const fs::path earlier = paths::dir(paths::DirKind::Data) / "handed-over.json";
  std::ofstream(earlier) << R"([{"file":")" << scan.string() << R"(","gbrain":"kb2"}, {"nofile":1}])";
  offer_unfinished_auto_pushes(lib::intake({app_, *state_}));
  app_.run_ui_queue();
  const auto offered = state_->startup_files->take();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].path, scan.string());
  EXPECT_EQ(offered[0].gbrain, "kb2");
  EXPECT_FALSE(fs::exists(earlier));
  // Still noted in the journal: a second kill before the decision offers it again.
  offer_unfinished_auto_pushes(lib::intake({app_, *state_}));
  app_.run_ui_queue();
  EXPECT_EQ(state_->startup_files->take().size(), 1u);
}

// Settings kept as a link are saved where the link leads: that folder is watched too, so a watch
// folder a save adds is looked at without waiting for anything else to change.
TEST_F(Watcher, ASaveOfSettingsKeptAsALinkWakesTheWatcher) {
  const fs::path settings_file = settings::settings_path();
  const fs::path kept = engine_.home.path() / "dotfiles" / "settings.json";
  fs::create_directories(kept.parent_path());
  fs::rename(settings_file, kept);
  fs::create_symlink(kept, settings_file);
  core::FolderWatch watch;
  ASSERT_TRUE(watch.available());
  watch_pass(lib::watch_targets({app_, *state_}), &watch);
  const auto quiet_for_a_while = [&] {
    std::stop_source stop;
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(500ms);
      stop.request_stop();
    });
    auto deadline = std::chrono::steady_clock::now() + 50ms;
    return watch.wait(stop.get_token(), deadline, 50ms, true);
  };
  EXPECT_EQ(quiet_for_a_while(), core::FolderWatch::Wake::stopped);
  folders({{dir("a").string(), false, ""}});
  EXPECT_TRUE(fs::is_symlink(settings_file));
  EXPECT_EQ(quiet_for_a_while(), core::FolderWatch::Wake::changed);
}

TEST_F(Watcher, AutoPushedVoiceMemosAreTranscribedFirst) {
  // A memo the converter cannot read fails as a memo, named by its own path, and no engine starts
  // for it; the engine never sees the audio file.
  folders({{dir("a").string(), true, ""}});
  file_aged(dir("a") / "Diktat.m4a", 5s, "no audio here");
  pass();
  const auto imported = (dir("a") / "Importiert" / "Diktat.m4a").string();
  std::vector<nlohmann::json> events;
  for (const auto& e : app_.events()) {
    if (e.name == "engine-event") events.push_back(e.payload);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "failed");
  EXPECT_EQ(events[0]["file"], imported);
  EXPECT_EQ(events[0]["name"], "Diktat.m4a");
  EXPECT_TRUE(events[0]["error"].get<std::string>().starts_with("Sprachmemo-Transkription fehlgeschlagen: "));
  EXPECT_EQ(events[1]["event"], "session_done");
  EXPECT_EQ(events[1]["aborted"], false);
  EXPECT_TRUE(engine_.calls().empty());
}

TEST_F(Watcher, AMissingFolderIsCreatedWithItsImportFolder) {
  folders({{dir("later/deep").string(), false, ""}});
  pass();
  EXPECT_TRUE(fs::is_directory(dir("later/deep") / "Importiert"));
}

TEST_F(Watcher, AnUnsettledFileLeavesThePassPending) {
  folders({{dir("a").string(), false, ""}});
  ensure_dirs(dir("a"));
  EXPECT_FALSE(pass());
  file_aged(dir("a") / "new.txt", 0s);
  EXPECT_TRUE(pass());
}

TEST_F(Watcher, APassStartsNoChildEvenWhenTheSettingsNeedDefaults) {
  engine_.home.write("Library/Application Support/de.halvard.parloom/settings.json",
                     nlohmann::json{{"schema_version", 4}, {"watch_folders", {{{"path", dir("a").string()}}}}}.dump());
  file_aged(dir("a") / "one.txt", 5s);
  const auto before = core::spawned_processes();
  pass();
  EXPECT_EQ(core::spawned_processes(), before);
  EXPECT_EQ(filenames(parloom::testing::paths_of(state_->startup_files->take())), (std::vector<std::string>{"one.txt"}));
}

TEST(StartWatcher, MakesTheDefaultInboxImportFolderAtOnce) {
  TempHome home;
  RecordingAppHandle app;
  auto state = make_shared_state();
  core::Services services;
  start_watcher(lib::watch_targets({app, *state}), services, {.interval = 10s});
  for (int i = 0; i < 100 && !fs::exists(home.path() / "Parloom Inbox" / "Importiert"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_directory(home.path() / "Parloom Inbox" / "Importiert"));
  EXPECT_TRUE(services.stop(2s));  // the wait ends on stop
}

// The watch decides only whether a tick looks; every kind of change makes it look.
class Quiet : public ::testing::Test {
 protected:
  core::FolderWatch::Wake tick(bool sleep_while_quiet, std::chrono::milliseconds patience = 300ms) {
    std::stop_source stop;
    std::jthread stopper([&stop, patience] {
      std::this_thread::sleep_for(patience);
      stop.request_stop();
    });
    auto deadline = std::chrono::steady_clock::now() + 50ms;
    return watch_.wait(stop.get_token(), deadline, 50ms, sleep_while_quiet);
  }
  bool only(const fs::path& folder) {
    watch_.begin_pass();
    const bool watched = watch_.add(folder);
    watch_.end_pass();
    return watched;
  }
  TempHome home_;
  core::FolderWatch watch_;
};

TEST_F(Quiet, ItsOwnMovesAndDroppedFoldersAreNoChange) {
  const fs::path a = home_.path() / "a", b = home_.path() / "b";
  fs::create_directories(a / "Importiert");
  fs::create_directories(b);
  watch_.begin_pass();
  ASSERT_TRUE(watch_.add(a));
  ASSERT_TRUE(watch_.add(b));
  watch_.end_pass();
  std::ofstream(a / "x") << "1";
  EXPECT_EQ(tick(false), core::FolderWatch::Wake::changed);
  fs::rename(a / "x", a / "Importiert" / "x");
  watch_.ignore_move(a, "x");
  EXPECT_EQ(tick(false), core::FolderWatch::Wake::quiet);
  ASSERT_TRUE(only(a));  // b is given up
  std::ofstream(b / "y") << "1";
  EXPECT_EQ(tick(false), core::FolderWatch::Wake::quiet);
}

TEST_F(Quiet, AQuietFolderSleepsUntilStopped) {
  ASSERT_TRUE(watch_.available());
  fs::create_directories(home_.path() / "a");
  ASSERT_TRUE(only(home_.path() / "a"));
  EXPECT_EQ(tick(true), core::FolderWatch::Wake::stopped);
  EXPECT_EQ(tick(false), core::FolderWatch::Wake::quiet);
}

TEST_F(Quiet, EachKindOfChangeWakesIt) {
  const fs::path a = home_.path() / "a";
  fs::create_directories(a);
  ASSERT_TRUE(only(a));
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"create", [&] { std::ofstream(a / "x") << "1"; }},
      {"modify", [&] { std::ofstream(a / "x", std::ios::app) << "2"; }},
      {"rename", [&] { fs::rename(a / "x", a / "y"); }},
      {"delete", [&] { fs::remove(a / "y"); }},
  };
  for (const auto& [name, change] : changes) {
    std::jthread later([&change] {
      std::this_thread::sleep_for(100ms);
      change();
    });
    EXPECT_EQ(tick(true, 1s), core::FolderWatch::Wake::changed) << name;
  }
  fs::remove_all(a);  // the folder itself going
  EXPECT_EQ(tick(true), core::FolderWatch::Wake::changed);
}

TEST_F(Quiet, AFolderThatCannotBeWatchedIsPending) {
  EXPECT_FALSE(only(home_.path() / "absent"));
}

TEST_F(Quiet, AnOverflowWakesIt) {
  const fs::path a = home_.path() / "a";
  fs::create_directories(a);
  ASSERT_TRUE(only(a));
  // More events than the kernel queues (max_queued_events, 16384 by default).
  for (int i = 0; i < 20000; ++i) std::ofstream(a / "f", std::ios::app) << 'x';
  EXPECT_EQ(tick(true), core::FolderWatch::Wake::changed);
  EXPECT_EQ(tick(true), core::FolderWatch::Wake::stopped);  // drained: quiet again
}

TEST(StartWatcher, AQuietTickRunsNoPassAndANewFileRunsOne) {
  ScriptedEngine engine;
  RecordingAppHandle app;
  auto state = make_shared_state();
  const fs::path folder = engine.home.path() / "in";
  auto s = settings::load_without_probe();
  s.watch_folders = {{folder.string(), false, ""}};
  ASSERT_TRUE(settings::write_settings_file(s));
  core::Services services;
  const auto before = passes_run();
  start_watcher(lib::watch_targets({app, *state}), services, {.interval = 100ms});
  for (int i = 0; i < 200 && passes_run() == before; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  const auto settled_count = passes_run();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(passes_run(), settled_count);  // six quiet ticks, no pass
  file_aged(folder / "new.txt", 5s);
  for (int i = 0; i < 200 && parloom::testing::paths_of(state->startup_files->take()).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(passes_run(), settled_count);
  EXPECT_TRUE(fs::exists(folder / "Importiert" / "new.txt"));
  // An unsettled file keeps the ticks passing until it has settled.
  const auto before_fresh = passes_run();
  file_aged(folder / "fresh.txt", 0s);
  for (int i = 0; i < 3000 && passes_run() - before_fresh < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(passes_run() - before_fresh, 5u);
  EXPECT_TRUE(services.stop(2s));
}

// iCloud Drive answers: macOS only, so the branches are shown with a chosen home.
TEST(CaptureSources, IcloudStatusAndSetup) {
  TempHome home;
  const auto drive = icloud_drive_dir_for(home.path().string());
  ASSERT_TRUE(drive);
  EXPECT_EQ(*drive, home.path() / "Library/Mobile Documents/com~apple~CloudDocs");
  EXPECT_FALSE(icloud_drive_dir_for(std::nullopt));

  const auto off = icloud_inbox_status_for(drive);
  EXPECT_EQ(off["available"], false);
  EXPECT_TRUE(off["reasonDe"].get<std::string>().starts_with("iCloud Drive ist nicht aktiv"));
  EXPECT_FALSE(setup_iphone_watch_folder_for(drive));

  fs::create_directories(*drive);
  const auto on = icloud_inbox_status_for(drive);
  const std::string folder = (*drive / "Parloom-Erfassung").string();
  EXPECT_EQ(on.dump(), nlohmann::ordered_json({{"key", "icloud_inbox"}, {"available", true}, {"path", folder}}).dump());
  EXPECT_EQ(setup_iphone_watch_folder_for(drive), folder);
  EXPECT_EQ(setup_iphone_watch_folder_for(drive), folder);  // again: fine
  EXPECT_TRUE(fs::is_directory(folder));

  const auto none = icloud_inbox_status_for(std::nullopt);
  std::vector<std::string> keys;
  for (const auto& [key, value] : none.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "available", "reasonDe", "reasonEn"}));
  EXPECT_NE(none["reasonDe"].get<std::string>().find("nicht offiziell unterstützt"), std::string::npos);
  const auto refused = setup_iphone_watch_folder_for(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("offiziell"), std::string::npos);
}

TEST(CaptureSources, ThisPlatformHasNoIcloudDrive) {
  TempHome home;
  EXPECT_FALSE(icloud_drive_dir());
  const auto list = capture_source_status();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "icloud_inbox");
  EXPECT_EQ(list[1].dump(), R"({"key":"meeting_companion","available":true})");
}

}  // namespace
}  // namespace parloom::inbox
