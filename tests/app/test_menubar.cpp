/*
 * These tests cover the windows, the tray, quick notes and screen captures, using a window system
 * that records calls and scripts in place of the external tools. Settings are written to a
 * temporary home and read again by the code under test, so a test can change the language between
 * two openings. Calls made off the UI thread are queued and show up in the log once the queue is
 * run. Notes go through a child process whose arguments, input and environment are logged as JSON
 * lines. Captures reserve a file name first and then pass the finished file to the main window
 * through the shared state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/menubar.h"
#include "app/state.h"
#include "core/process.h"
#include "support/commands.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/startup_files.h"
#include "support/temp_home.h"

namespace parloom::menubar {
namespace {

namespace fs = std::filesystem;
using core::WindowFrame;
using nlohmann::json;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;
using parloom::testing::write_settings;
using Calls = std::vector<std::string>;

// An absolute path fixed at build time, so the scripts are found whatever folder the tests are
// started from.
const fs::path stand_ins = fs::path(PARLOOM_SOURCE_DIR) / "stand-ins";

void write_script(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is closed and flushed at the end of this statement,
  // before it can be executed. Opening it truncates, which lets a test replace a script by writing
  // it again.
  std::ofstream(path) << text;
  // Replaces the mode with read, write and execute for the owner; without the execute bit a script
  // could not be started as a tool.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(UiLang, OnlyTheFourExactCodesLeaveGerman) {
  TempHome home;
  // The match is exact: "EN" and " en" are not trimmed or folded and end as German, just like
  // "system", the empty string and a language without translations.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"}, {"fr", "fr"}, {"it", "it"}, {"es", "es"}, {"de", "de"},
      {"system", "de"}, {"", "de"}, {"EN", "de"}, {"pt", "de"}, {" en", "de"},
  };
  for (const auto& [setting, lang] : cases) {
    write_settings(home, {{"language", setting}});
    EXPECT_EQ(ui_lang(), lang) << setting;
  }
}

TEST(WindowSpec, FiveWindowsWithTheirOptions) {
  struct Row {
    std::string_view label, page, title;
    int width, height, min_width, min_height;
    WindowFrame frame;
    bool on_top, centred;
  };
  // The titles are the Spanish ones, so a title that ignored the language would show up, while
  // "Parloom" stays the same in all languages. The context window's 0 and 0 mean that its
  // description carries no minimum size.
  const Row rows[] = {
      {"main", "index.html", "Parloom", 960, 820, 640, 560, WindowFrame::overlay_title_bar, false, false},
      {"quicknote", "quicknote", "Nota rápida", 440, 320, 320, 220, WindowFrame::standard, true, true},
      {"meeting", "meeting", "Asistente de reunión", 560, 720, 420, 480, WindowFrame::overlay_title_bar, false, true},
      {"overlay", "overlay", "Parloom", 680, 480, 480, 300, WindowFrame::none, true, true},
      {"context", "context", "Chip de contexto", 560, 540, 0, 0, WindowFrame::none, true, true},
  };
  for (const auto& row : rows) {
    const auto described = window_spec(row.label, "es");
    ASSERT_TRUE(described) << row.label;
    EXPECT_EQ(described->page, row.page);
    EXPECT_EQ(described->title, row.title);
    // Compares the four numbers as one array, so a failure prints all of them. The outer
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ((std::array{described->width, described->height, described->min_width, described->min_height}),
              (std::array{row.width, row.height, row.min_width, row.min_height}))
        << row.label;
    EXPECT_EQ(described->frame, row.frame) << row.label;
    EXPECT_EQ(described->always_on_top, row.on_top) << row.label;
    EXPECT_EQ(described->centred, row.centred) << row.label;
  }
  // An unknown language code falls back to German here too, whereas a label without a description,
  // such as "settings", gives no value at all.
  EXPECT_EQ(window_spec("quicknote", "xx")->title, "Schnellnotiz");
  EXPECT_EQ(window_spec("meeting", "fr")->title, "Assistant de réunion");
  EXPECT_FALSE(window_spec("settings", "de"));
}

TEST(Openers, BuildAMissingWindowAndBringAnExistingOneForward) {
  TempHome home;
  struct Row {
    void (*open)(core::AppHandle&);
    Calls first, second;
  };
  // Building main also focuses it, while the other four are just built. On a second call main and
  // meeting are also unminimized; quicknote, overlay and context are shown and focused.
  const Row rows[] = {
      {show_or_create_main, {"build main", "focus main"}, {"show main", "unminimize main", "focus main"}},
      {open_quicknote, {"build quicknote"}, {"show quicknote", "focus quicknote"}},
      {open_meeting, {"build meeting"}, {"show meeting", "unminimize meeting", "focus meeting"}},
      {open_overlay, {"build overlay"}, {"show overlay", "focus overlay"}},
      {open_context, {"build context"}, {"show context", "focus context"}},
  };
  for (const auto& row : rows) {
    parloom::testing::RecordingAppHandle app;
    row.open(app);
    EXPECT_EQ(app.calls(), row.first);
    row.open(app);
    // The log is never cleared, so the second check expects both lists in a row. For meeting that
    // is "build meeting" followed by its show, unminimize and focus.
    Calls expected = row.first;
    expected.insert(expected.end(), row.second.begin(), row.second.end());
    EXPECT_EQ(app.calls(), expected);
  }
}

TEST(Openers, OffTheUiThreadTheyArePosted) {
  TempHome home;
  parloom::testing::RecordingAppHandle app;
  // The thread is joined before the log is read, so an empty log means the work was posted and not
  // that it had yet to start.
  std::thread([&] { show_or_create_main(app); }).join();
  EXPECT_TRUE(app.calls().empty());
  app.run_ui_queue();
  EXPECT_EQ(app.calls(), (Calls{"build main", "focus main"}));
}

TEST(Openers, TitleKeepsTheLanguageTheWindowWasBuiltWith) {
  TempHome home;
  parloom::testing::RecordingAppHandle app;
  write_settings(home, {{"language", "it"}});
  open_quicknote(app);
  write_settings(home, {{"language", "fr"}});
  // This opening finds the window already built and brings it forward, so its Italian title stays.
  // The meeting window is built for the first time under "fr" and gets the French title.
  open_quicknote(app);
  open_meeting(app);
  ASSERT_EQ(app.built_windows().size(), 2u);
  EXPECT_EQ(app.built_windows()[0].title, "Nota rapida");
  EXPECT_EQ(app.built_windows()[1].title, "Assistant de réunion");
}

TEST(QuicknoteType, TheSlotHandsTheTypeToTheNextPageOnce) {
  TempHome home;
  parloom::testing::CommandHarness harness;
  ASSERT_TRUE(harness.call("open_quicknote_window", {{"initialType", "person"}}));
  EXPECT_EQ(harness.call("quicknote_take_type").value(), "person");
  // Taking the type empties the slot: the second call answers an empty string, not an error.
  EXPECT_EQ(harness.call("quicknote_take_type").value(), "");

  // Without a type the window opens all the same and a stored type stays.
  ASSERT_TRUE(harness.call("open_quicknote_window", {{"initialType", "person"}}));
  // Null and a missing key count the same: both leave the stored "person" alone, which the take
  // below still returns.
  EXPECT_EQ(harness.call("open_quicknote_window", {{"initialType", nullptr}}).value(), nullptr);
  EXPECT_TRUE(harness.call("open_quicknote_window", json::object()));
  EXPECT_EQ(harness.call("quicknote_take_type").value(), "person");
  // Four openings give one build and three pairs of show and focus, seven entries in all.
  EXPECT_EQ(harness.app.calls(),
            (Calls{"build quicknote", "show quicknote", "focus quicknote", "show quicknote",
                   "focus quicknote", "show quicknote", "focus quicknote"}));
}

TEST(QuicknoteType, AnInitialTypeOfTheWrongKindOpensNothing) {
  parloom::testing::CommandHarness harness;
  const auto answer = harness.call("open_quicknote_window", {{"initialType", 5}});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("invalid args `initialType` for command `open_quicknote_window`"))
      << answer.error();
  // The argument is checked before anything happens, so a wrong type leaves no window, and the
  // slot below is still empty.
  EXPECT_TRUE(harness.app.calls().empty());
  EXPECT_EQ(harness.call("quicknote_take_type").value(), "");
}

TEST(WindowCommands, ReachTheirOpeners) {
  TempHome home;
  parloom::testing::CommandHarness harness;
  EXPECT_EQ(harness.call("show_main_window").value(), nullptr);
  EXPECT_EQ(harness.call("open_meeting_window").value(), nullptr);
  EXPECT_EQ(harness.app.calls(), (Calls{"build main", "focus main", "build meeting"}));
  EXPECT_EQ(harness.call("quit_app").value(), nullptr);
  EXPECT_EQ(harness.app.exit_code(), 0);
}

// ---- tray ----------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> entries(const std::vector<core::MenuEntry>& menu) {
  std::vector<std::pair<std::string, std::string>> out;
  // Separators are written as "-", so the expected lists need no id for them and a missing
  // separator shows as a difference.
  for (const auto& e : menu) out.emplace_back(e.kind == core::MenuEntry::Kind::separator ? "-" : e.id, e.label);
  return out;
}

TEST(TrayMenu, LabelsInEachLanguage) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Entries> cases[] = {
      {"de", {{"quicknote", "Schnellnotiz (⌥N)"}, {"screenshot", "Bildschirmausschnitt …"},
              {"meeting", "Termin begleiten … (⌥T)"}, {"context_chip", "Kontext-Chip (⌃⌥C)"},
              {"open", "Fenster öffnen"}, {"-", ""}, {"quit", "Parloom beenden"}}},
      {"en", {{"quicknote", "Quick note (⌥N)"}, {"screenshot", "Capture region …"},
              {"meeting", "Meeting companion … (⌥T)"}, {"context_chip", "Context chip (⌃⌥C)"},
              {"open", "Open window"}, {"-", ""}, {"quit", "Quit Parloom"}}},
      {"fr", {{"quicknote", "Note rapide (⌥N)"}, {"screenshot", "Capture d'écran …"},
              {"meeting", "Assistant de réunion … (⌥T)"}, {"context_chip", "Puce de contexte (⌃⌥C)"},
              {"open", "Ouvrir la fenêtre"}, {"-", ""}, {"quit", "Quitter Parloom"}}},
      {"it", {{"quicknote", "Nota rapida (⌥N)"}, {"screenshot", "Cattura schermo …"},
              {"meeting", "Assistente riunione … (⌥T)"}, {"context_chip", "Chip di contesto (⌃⌥C)"},
              {"open", "Apri finestra"}, {"-", ""}, {"quit", "Esci da Parloom"}}},
      {"es", {{"quicknote", "Nota rápida (⌥N)"}, {"screenshot", "Captura de pantalla …"},
              {"meeting", "Asistente de reunión … (⌥T)"}, {"context_chip", "Chip de contexto (⌃⌥C)"},
              {"open", "Abrir ventana"}, {"-", ""}, {"quit", "Salir de Parloom"}}},
  };
  for (const auto& [lang, expected] : cases) EXPECT_EQ(entries(tray_menu(lang, true)), expected) << lang;

  Entries without_chip = cases[0].second;
  // Index 3 is the chip entry, after quicknote, screenshot and meeting. Without the chip the rest
  // of the menu must keep its order and labels.
  without_chip.erase(without_chip.begin() + 3);
  EXPECT_EQ(entries(tray_menu("de", false)), without_chip);
}

class Tray : public ::testing::Test {
 protected:
  core::ipc::Context context() { return {app_, *state_}; }
  // Builds the tray and returns what was registered, whose callbacks the tests then call directly.
  // It uses EXPECT because an ASSERT needs a function returning void; a missing tray would make
  // value() throw.
  core::TrayIcon built() {
    EXPECT_TRUE(build_tray(context()));
    return app_.tray().value();
  }

  TempHome home_;
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
};

TEST_F(Tray, IsBuiltFromTheSettingsAtStart) {
  write_settings(home_, {{"language", "it"}, {"context_chip_enabled", true},
                         {"context_chip_shortcut", "cmd+shift+k"}});
  const auto tray = built();
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "Parloom");
  EXPECT_TRUE(tray.use_app_icon);
  EXPECT_FALSE(tray.menu_on_left_click);
  EXPECT_EQ(entries(tray.menu), entries(tray_menu("it", true)));
  // The label shows ⌃⌥C although the setting is cmd+shift+k: the menu is made from the language
  // and the chip switch alone.
  EXPECT_EQ(tray.menu[3].label, "Chip di contesto (⌃⌥C)");
}

TEST_F(Tray, MenuItemsAct) {
  const auto tray = built();
  const std::pair<const char*, Calls> cases[] = {
      {"quicknote", {"build quicknote"}},
      {"meeting", {"build meeting"}},
      {"open", {"build main", "focus main"}},
      {"nonsense", {}},
      {"quit", {"exit 0"}},
  };
  // Starts with "tray", the entry from building it. Each round appends its own calls, and
  // "nonsense" appends none, so an unknown id must leave the log as it was.
  Calls expected{"tray"};
  for (const auto& [id, calls] : cases) {
    tray.on_menu(id);
    expected.insert(expected.end(), calls.begin(), calls.end());
    EXPECT_EQ(app_.calls(), expected) << id;
  }
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(Tray, OnlyAReleasedLeftClickShowsMain) {
  const auto tray = built();
  using core::ButtonState;
  using core::MouseButton;
  // A press, and releases of the two other buttons, must leave the log at "tray". The left release
  // that follows is the first event to open the window.
  tray.on_click(MouseButton::left, ButtonState::pressed);
  tray.on_click(MouseButton::right, ButtonState::released);
  tray.on_click(MouseButton::middle, ButtonState::released);
  EXPECT_EQ(app_.calls(), (Calls{"tray"}));
  tray.on_click(MouseButton::left, ButtonState::released);
  EXPECT_EQ(app_.calls(), (Calls{"tray", "build main", "focus main"}));
}

TEST_F(Tray, ContextChipItemCapturesOffTheUiThread) {
  ScopedEnv env;
  env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/tests/fixtures/frontmost");
  env.set("PARLOOM_STANDIN_FRONT_APP", "Finder");
  write_settings(home_, {{"context_chip_enabled", true}});
  built().on_menu("context_chip");
  // The frontmost app is found off the UI thread, so the window is not there when on_menu returns.
  // The test waits up to 30 seconds for work to be posted and then runs it itself.
  ASSERT_TRUE(app_.wait_for_ui_work(std::chrono::seconds(30)));
  app_.run_ui_queue();
  EXPECT_EQ(app_.calls(), (Calls{"tray", "build context"}));
  // The topic travels through a slot in the shared state, where the context page can take it.
  EXPECT_EQ(state_->context_topic->take(), "Finder");
}

// ---- quick note ------------------------------------------------------------------------------

class QuickNote : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("FERRYDOCK_PYTHON", "python3");
    env_.set("FERRYDOCK_SCRIPT", (stand_ins / "engine/ferry_dock.py").string());
    env_.set("FERRYDOCK_STORE_DIR", (home_.path() / "brains").string());
    env_.set("FERRYDOCK_CALL_LOG", call_log_.string());
  }
  // Reads the whole log again on each call, one JSON object per line in the order of the runs, so
  // back() is the latest run and size() the number so far.
  std::vector<json> engine_calls() const {
    std::vector<json> calls;
    std::istringstream in(parloom::testing::read_file(call_log_));
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line));
    return calls;
  }
  // An engine of the test's own, for answers the stand-in does not give.
  void use_engine(const std::string& body) {
    const auto script = home_.path() / "engine.py";
    // Each script reads its input to the end before the given body runs. Without that, the writer
    // could hit a closed pipe and the test would see that error instead of the answer it is after.
    write_script(script, "import sys\nsys.stdin.read()\n" + body);
    env_.set("FERRYDOCK_SCRIPT", script.string());
  }

  TempHome home_;
  ScopedEnv env_;
  // Built from home_, so it has to be declared after it: members are initialised in the order of
  // declaration.
  fs::path call_log_ = home_.path() / "engine-calls.jsonl";
  parloom::testing::CommandHarness harness_;
};

TEST_F(QuickNote, PushesTheTextAsTypedWithItsType) {
  // A missing type and "note" both leave out the --type flag. Other strings are passed on
  // unchanged, even "Note", which differs just in case, and the empty one.
  const std::pair<json, std::vector<std::string>> cases[] = {
      {nullptr, {"--push-text"}},
      {"note", {"--push-text"}},
      {"person", {"--push-text", "--type", "person"}},
      {"Note", {"--push-text", "--type", "Note"}},
      {"", {"--push-text", "--type", ""}},
  };
  // Blank lines, indentation, a non-ASCII sign and a final newline are there to be altered by
  // careless trimming; the engine must receive exactly these bytes.
  const std::string text = "\n\n  Anruf bei Anna: Angebot bis Freitag ✓\n";
  for (const auto& [type, flags] : cases) {
    const auto answer = harness_.call("quick_note", {{"text", text}, {"noteType", type}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->get<std::string>().starts_with("anruf-bei-anna-angebot-bis-freitag")) << *answer;
    const json call = engine_calls().back();
    EXPECT_EQ(call["argv"], flags) << type;
    EXPECT_EQ(call["stdin"], text);
    EXPECT_TRUE(call["env"].contains("GBRAIN_URL")) << call.dump();
  }
}

TEST_F(QuickNote, AnEmptyTextStartsNothing) {
  const auto before = core::spawned_processes();
  // The child count taken above shows that text of nothing but white space is turned down before
  // an engine is started.
  for (const char* text : {"", "   ", "\n\t "}) {
    EXPECT_EQ(harness_.call("quick_note", {{"text", text}, {"noteType", nullptr}}),
              std::unexpected(std::string("Leere Notiz")));
  }
  EXPECT_EQ(core::spawned_processes(), before);
}

TEST_F(QuickNote, AFailureAnswersTheFirst300CharactersOfStderr) {
  // The leading blanks and newline are trimmed first. Then 299 umlauts and one "x" make 300
  // characters, which are 599 bytes in UTF-8, so a limit counted in bytes would cut much earlier.
  use_engine("sys.stderr.write('  \\n' + 'ä' * 299 + 'xyz' * 234 + '\\n')\nsys.exit(1)\n");
  const auto answer = harness_.call("quick_note", {{"text", "x"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), [] {
    std::string s;
    for (int i = 0; i < 299; ++i) s += "ä";
    return s + "x";
  }());

  // Exit code 2 with nothing on stderr is still a failure, with an empty message. The script after
  // it prints nothing but exits 0 and counts as success with an empty answer.
  use_engine("sys.exit(2)\n");
  EXPECT_EQ(harness_.call("quick_note", {{"text", "x"}}), std::unexpected(std::string()));
  use_engine("");
  EXPECT_EQ(harness_.call("quick_note", {{"text", "x"}}).value(), "");
}

TEST_F(QuickNote, AnEngineThatDoesNotReadTheNoteHasNotTakenIt) {
  // The engine exits 0 without reading: a note larger than the pipe cannot be written whole.
  env_.set("FERRYDOCK_SCENARIO", "ignore-stdin");
  // One MiB is far more than a pipe usually buffers, so the write is bound to fail once the engine
  // has gone. The exit code 0 must not hide that the note was not taken.
  EXPECT_EQ(harness_.call("quick_note", {{"text", std::string(1u << 20, 'x')}}),
            std::unexpected(std::string("Broken pipe")));
  EXPECT_FALSE(engine_calls().back().contains("stdin"));
}

TEST_F(QuickNote, AnEngineThatCannotStartIsNamed) {
  env_.set("FERRYDOCK_PYTHON", (home_.path() / "no-such-python").string());
  EXPECT_EQ(harness_.call("quick_note", {{"text", "x"}}),
            std::unexpected(std::string("Engine-Start fehlgeschlagen: No such file or directory")));
}

TEST_F(QuickNote, GoesIntoTheNamedKnowledgeBaseAndRefusesAnUnknownOne) {
  write_settings(home_, {{"gbrain_profiles", {{{"id", "a"}, {"name", "A"}, {"url", "https://a.example"}},
                                              {{"id", "b"}, {"name", "B"}, {"url", "https://b.example"}}}},
                         {"default_gbrain", "a"}});
  // A named profile wins over the default "a"; null and the empty string both mean the default.
  const std::pair<json, std::string> cases[] = {
      {"b", "https://b.example"}, {nullptr, "https://a.example"}, {"", "https://a.example"}};
  for (const auto& [profile, url] : cases) {
    const auto answer = harness_.call("quick_note", {{"text", "Korrektur"}, {"profile", profile}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(engine_calls().back()["env"]["GBRAIN_URL"], url) << profile;
  }
  // The three runs so far are the baseline. An unknown profile has to end in an error and not fall
  // back to the default, which would put the note into the wrong knowledge base.
  const auto runs = engine_calls().size();
  EXPECT_EQ(harness_.call("quick_note", {{"text", "Korrektur"}, {"profile", "weg"}}),
            std::unexpected(std::string("Brain-Profil nicht gefunden: weg")));
  EXPECT_EQ(engine_calls().size(), runs) << "the engine never ran for the unknown knowledge base";
}

TEST_F(QuickNote, TextIsRequired) {
  const auto answer = harness_.call("quick_note", {{"noteType", "note"}});
  EXPECT_EQ(answer, std::unexpected(std::string("command quick_note missing required key text")));
}

// ---- screen capture --------------------------------------------------------------------------

TEST(CapturePath, ReservesTheFirstNameNothingHolds) {
  TempHome home;
  const auto dir = home.path();
  using Reserved = std::expected<fs::path, std::string>;
  EXPECT_EQ(reserve_capture_path(dir, "2026-03-02 09.05.03"), Reserved(dir / "Screenshot 2026-03-02 09.05.03.png"));
  home.write("Screenshot X.png", "old");
  // A link to nowhere holds its name although a plain existence test would say it is free, and so
  // does the directory with (3). The first name left is therefore (4).
  fs::create_symlink(dir / "nowhere", dir / "Screenshot X (2).png");
  fs::create_directory(dir / "Screenshot X (3).png");
  EXPECT_EQ(reserve_capture_path(dir, "X"), Reserved(dir / "Screenshot X (4).png"));
  // Taken at once: the next capture of the same second cannot get it too.
  EXPECT_EQ(fs::file_size(dir / "Screenshot X (4).png"), 0u);
  EXPECT_EQ(reserve_capture_path(dir, "X"), Reserved(dir / "Screenshot X (5).png"));
  // Creating the file must not follow the link: had (2) been opened through it, "nowhere" would
  // exist now.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(reserve_capture_path(dir / "missing", "X"), Reserved(std::unexpected(std::string("No such file or directory"))));
}

class ScreenCapture : public ::testing::Test {
 protected:
  // Links just the capture and notification tools. The date tool is left to each test, so one that
  // wants a particular time or a failure must provide it before capturing.
  void SetUp() override {
    fs::create_directories(tools_);
    fs::create_directories(temp_);
    for (const char* tool : {"screencapture", "osascript"}) {
      fs::create_symlink(stand_ins / "bin" / tool, tools_ / tool);
    }
    env_.set("PARLOOM_TOOLS_DIR", tools_.string());
    env_.set("TMPDIR", temp_.string());
    env_.set("PARLOOM_STANDIN_NOTIFY_LOG", notifications_.string());
  }
  void date_prints(const std::string& script_body) { write_script(tools_ / "date", "#!/bin/sh\n" + script_body); }
  // Runs on the calling thread and returns when the capture is over, so calls on the test's own
  // thread need no waiting.
  void capture() { capture_screen_region(core::ipc::Context{app_, *state_}); }

  TempHome home_;
  ScopedEnv env_;
  fs::path tools_ = home_.path() / "tools";
  fs::path temp_ = home_.path() / "tmp";
  fs::path notifications_ = home_.path() / "notifications.jsonl";
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
};

TEST_F(ScreenCapture, HandsTheRegionToTheMainWindowAfterShowingIt) {
  fs::create_symlink("/bin/date", tools_ / "date");
  capture();
  const auto files = parloom::testing::paths_of(state_->startup_files->take());
  ASSERT_EQ(files.size(), 1u);
  const fs::path file = files[0];
  EXPECT_EQ(file.parent_path(), temp_);
  // The label is used as date prints it, with dots in the time, as in "Screenshot 2026-03-02
  // 09.05.03.png".
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(Screenshot \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.png)")))
      << file;
  // The hex escape ends before "P", which is no hex digit, so the text is the byte 0x89 followed
  // by "PNG", the start of a PNG file's signature. The empty reservation would not pass.
  EXPECT_TRUE(parloom::testing::read_file(file).starts_with("\x89PNG"));
  EXPECT_EQ(app_.calls(), (Calls{"build main", "focus main", "emit files-received"}));
  // The event carries no path. It only tells the page that there is something to fetch from
  // startup_files, which is why the file list was taken from there.
  EXPECT_EQ(app_.events().back().payload, json::object());
}

TEST_F(ScreenCapture, CapturesInTheSameSecondGetTheirOwnNames) {
  // Freezes the clock, so both captures ask for the same name and the second must move on to
  // "(2)".
  date_prints("echo '2026-03-02 09.05.03'\n");
  capture();
  capture();
  EXPECT_EQ(parloom::testing::paths_of(state_->startup_files->take()),
            (std::vector<std::string>{(temp_ / "Screenshot 2026-03-02 09.05.03.png").string(),
                                      (temp_ / "Screenshot 2026-03-02 09.05.03 (2).png").string()}));
}

TEST_F(ScreenCapture, CapturesRunningAtOnceGetTheirOwnNames) {
  date_prints("echo '2026-03-02 09.05.03'\n");
  // Each capture says which file it was given, then waits as a user drawing a region does.
  const fs::path started = home_.path() / "started.jsonl";
  const fs::path drawn = home_.path() / "drawn";
  fs::remove(tools_ / "screencapture");
  write_script(tools_ / "screencapture",
               "#!/bin/sh\nprintf '{\"file\":\"%s\"}\\n' \"$2\" >> '" + started.string() + "'\n" +
                   "for i in $(seq 1200); do [ -e '" + drawn.string() + "' ] && break; sleep 0.05; done\n" +
                   "exec '" + (stand_ins / "bin" / "screencapture").string() + "' \"$@\"\n");
  std::thread first([this] { capture(); });
  // The second capture starts once the first has reported its file, so the first is certain to
  // hold the plain name and the second to get "(2)".
  const auto first_given = parloom::testing::wait_for_json_lines(started, 1);
  std::thread second([this] { capture(); });
  const auto given = parloom::testing::wait_for_json_lines(started, 2);
  // Releases both scripts together. By now both names have been given out while neither picture
  // was drawn, which is the overlap this test needs.
  home_.write("drawn", "");
  first.join();
  second.join();
  // These fatal checks come after the joins. An ASSERT that returned earlier would destroy threads
  // that can still be joined, and that ends the whole test program.
  ASSERT_EQ(first_given.size(), 1u);
  ASSERT_EQ(given.size(), 2u);
  const std::string name = (temp_ / "Screenshot 2026-03-02 09.05.03.png").string();
  const std::string next = (temp_ / "Screenshot 2026-03-02 09.05.03 (2).png").string();
  EXPECT_EQ(given[0]["file"], name);
  EXPECT_EQ(given[1]["file"], next);
  // Both captures ran off the UI thread, so what they posted has to be run before the files can be
  // taken.
  app_.run_ui_queue();
  // In the order the two users finish drawing.
  const auto files = parloom::testing::paths_of(state_->startup_files->take());
  EXPECT_EQ(files.size(), 2u);
  // Compared as a set, since either capture may finish first once both are released.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), (std::set<std::string>{name, next}));
  for (const auto& file : files) EXPECT_TRUE(parloom::testing::read_file(file).starts_with("\x89PNG")) << file;
}

TEST_F(ScreenCapture, WithoutDateTheLabelIsAusschnitt) {
  // A failing date must not stop the capture: the fixed word takes the place of the time in the
  // file name.
  date_prints("exit 1\n");
  capture();
  EXPECT_EQ(parloom::testing::paths_of(state_->startup_files->take()),
            (std::vector<std::string>{(temp_ / "Screenshot Ausschnitt.png").string()}));
}

TEST_F(ScreenCapture, ACancelIsSilentAndAFailureIsNotified) {
  // All three attempts ask for the same name, "Screenshot now.png", so one check at the end shows
  // that neither the cancel nor the two failures left the reserved file behind.
  date_prints("echo now\n");
  env_.set("PARLOOM_STANDIN_SCREENCAPTURE", "cancel");
  capture();
  env_.set("PARLOOM_STANDIN_SCREENCAPTURE", "fail");
  capture();
  fs::remove(tools_ / "screencapture");  // the system's own is not there either
  capture();

  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(parloom::testing::paths_of(state_->startup_files->take()).empty());
  EXPECT_FALSE(fs::exists(temp_ / "Screenshot now.png"));
  // Two lines are expected from three attempts, as a cancel sends no notification. Notifications
  // may be written after capture has returned, so the log is waited for.
  auto lines = parloom::testing::wait_for_json_lines(notifications_, 2);
  ASSERT_EQ(lines.size(), 2u);
  // The arrival order is not relied on. Sorting by text puts "No such file" before
  // "screencapture:", because a capital N comes before a small s in byte order.
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["body"] < b["body"]; });
  EXPECT_EQ(lines[0], (json{{"title", "Parloom"},
                            {"body", "Bildschirmaufnahme fehlgeschlagen: No such file or directory"},
                            {"sound", "Glass"}}));
  // When the tool ran and failed, the text after the prefix is what it wrote to stderr. When it
  // could not be started, the line above carries the system's error instead.
  EXPECT_EQ(lines[1]["body"],
            "Bildschirmaufnahme fehlgeschlagen: screencapture: could not create image from display");
}

}  // namespace
}  // namespace parloom::menubar
