#include <gtest/gtest.h>

#include <thread>

#include "app/context.h"
#include "app/lib.h"
#include "app/menubar.h"
#include "app/state.h"
#include "core/process.h"
#include "core/tool_paths.h"
#include "knowledge/aha.h"
#include "local_ai/llama.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/startup_files.h"
#include "support/temp_home.h"

namespace parloom::lib {
namespace {

namespace fs = std::filesystem;
using core::Hotkey;
using nlohmann::json;
using parloom::testing::TempHome;
using Calls = std::vector<std::string>;

// Plays the part of a running program around setup. Each test writes its settings first and then
// calls run_setup, because setup reads them while it registers hotkeys and starts services.
class Setup : public ::testing::Test {
 protected:
  // The main window exists before setup runs, so each call log here begins with "build main", and
  // files given as arguments show that window instead of building it.
  void SetUp() override { app_.build_window(main_window_config()); }
  void settings(const json& values) { parloom::testing::write_settings(home_, values); }
  // Puts the program's own path in front, as argv has it, so tests list just the real arguments.
  // The working folder is the home, against which a relative name such as "Bericht.pdf" is
  // resolved.
  std::expected<void, std::string> run_setup(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/parloom");
    return setup(context(), {.argv = args, .dir = home_.path()}, {}, services_,
                 [this](std::function<void()> task) { background_.push_back(std::move(task)); });
  }
  core::ipc::Context context() { return {app_, *state_}; }
  // With the first start on record the first-seen service asks nobody for the date, so a count
  // of children sees only what the test itself causes.
  void record_first_start() { home_.write(fs::relative(aha::first_seen_path(), home_.path()), "2025-03-15"); }

  TempHome home_;
  parloom::testing::RecordingAppHandle app_;
  // Declared before the services, so it is destroyed after them: a service thread still ending can
  // use the state and the app handle.
  std::unique_ptr<SharedState> state_ = make_shared_state();
  // Holds what setup hands to the pool, in order. Nothing runs until a test calls an entry, which
  // lets it separate work done during setup from work put off.
  std::vector<std::function<void()>> background_;
  // Last, so its threads end before the home goes.
  core::Services services_;
};

TEST_F(Setup, ArgumentsBeforeHotkeysAndLinksAfterThem) {
  // The shortcut is a single blank rather than a missing value. The expected log below shows the
  // chip falling back to ctrl+alt+C.
  settings({{"context_chip_enabled", true}, {"context_chip_shortcut", " "}});
  const auto file = home_.write("Bericht.pdf", "%PDF");
  app_.set_launch_links(std::vector<std::string>{"parloom://ask?q=Hallo+Welt%21"});
  // Started in the home folder, which is not the test's own.
  ASSERT_TRUE(run_setup({"Bericht.pdf"}));
  // "emit files-received" stands before the first hotkey and "launch-links" after the last one.
  // The link itself has left no trace yet, as its handling is still in the UI queue.
  EXPECT_EQ(app_.calls(),
            (Calls{"build main", "app-menu", "tray", "show main", "unminimize main", "focus main",
                   "emit files-received", "hotkey alt+N", "hotkey alt+Space", "hotkey alt+T",
                   "hotkey ctrl+alt+C", "launch-links", "subscribe-links"}));
  // Links are handled behind the UI thread's current work.
  app_.run_ui_queue();
  // Compares just the two newest entries, since the log keeps growing and still holds the thirteen
  // calls checked above.
  const Calls calls = app_.calls();
  EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{"build overlay", "emit deep-link-ask"}));
  // The query is form-decoded: the plus sign becomes a space and %21 becomes an exclamation mark,
  // so "Hallo+Welt%21" arrives as "Hallo Welt!".
  EXPECT_EQ(app_.events().back().payload, (json{{"question", "Hallo Welt!"}}));
  EXPECT_EQ(parloom::testing::paths_of(state_->startup_files->take()), std::vector<std::string>{file.string()});
}

// A kill during a rewrite leaves the file's temporary copy beside it: none survives the next start,
// and nothing else goes with them.
TEST_F(Setup, TheTemporariesOfInterruptedWritesAreRemovedAtStart) {
  const std::string data = "Library/Application Support/de.halvard.parloom/";
  // Each name has a leading dot, ".tmp-" and exactly six letters or digits. The folders show that
  // the sweep also covers llama and goes down into skill and extension at some depth.
  const std::vector<std::string> left = {".history.jsonl.tmp-a1B2c3", ".usage-stats.json.tmp-Zz9Yy8",
                                         ".followups.json.tmp-000000", ".handed-over.json.tmp-qwerty",
                                         "llama/.models.json.tmp-Ab12Cd", "skill/parloom/.SKILL.md.tmp-x9Y8z7",
                                         "extension/deep/er/.manifest.json.tmp-QQQQQQ"};
  // Near misses that must stay: a suffix of no characters, one of eight ("toolong1"), names
  // without the leading dot, and the finished files themselves.
  const std::vector<std::string> kept = {"history.jsonl", ".history.jsonl.tmp-", ".notes.tmp-toolong1",
                                         "x.tmp-abcdef", "followups.json", "llama/model.gguf",
                                         "skill/parloom/SKILL.md", "llama/x.tmp-abcdef"};
  for (const auto& name : left) home_.write(data + name, "half a copy");
  for (const auto& name : kept) home_.write(data + name, "{}");
  // A history kept elsewhere through a link leaves its copy there.
  home_.write("dotfiles/.history.jsonl.tmp-linked", "half a copy");
  home_.write("dotfiles/.other.tmp-abcdef", "not ours");
  fs::remove(home_.path() / data / "history.jsonl");
  // Nothing creates dotfiles/history.jsonl, so the link dangles. The sweep has to work out the
  // target's folder from the link rather than from an existing file.
  fs::create_symlink(home_.path() / "dotfiles/history.jsonl", home_.path() / data / "history.jsonl");

  ASSERT_TRUE(run_setup({}));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(home_.path() / data / name)) << name;
  // symlink_status looks at the link itself. A plain exists would follow history.jsonl to its
  // absent target and report it as gone although the link was kept.
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(home_.path() / data / name))) << name;
  EXPECT_FALSE(fs::exists(home_.path() / "dotfiles/.history.jsonl.tmp-linked"));
  EXPECT_TRUE(fs::exists(home_.path() / "dotfiles/.other.tmp-abcdef"));
}

TEST_F(Setup, WithoutTheChipOnlyTheFixedHotkeysEachOnItsOwn) {
  settings({{"context_chip_enabled", false}, {"context_chip_shortcut", "cmd+shift+k"}});
  // Makes alt+N unavailable before setup asks for it. The refusal must neither fail setup nor stop
  // the next registrations: the attempt is in the call log, but the key is missing from the
  // registered hotkeys.
  app_.hold_hotkey(Hotkey{Hotkey::alt, 'N'});
  ASSERT_TRUE(run_setup({}));
  EXPECT_EQ(app_.hotkeys(), (std::vector<Hotkey>{{Hotkey::alt, ' '}, {Hotkey::alt, 'T'}}));
  // No arguments: nothing but the configured main window.
  EXPECT_EQ(app_.calls(), (Calls{"build main", "app-menu", "tray", "hotkey alt+N", "hotkey alt+Space",
                                 "hotkey alt+T", "launch-links", "subscribe-links"}));
}

TEST_F(Setup, TheChipHotkeyComesFromItsSetting) {
  settings({{"context_chip_enabled", true}, {"context_chip_shortcut", "cmd+shift+k"}});
  ASSERT_TRUE(run_setup({}));
  // The chip's key is registered after the three fixed ones, so it is the last entry. The
  // lower-case "k" of the setting is matched against a capital 'K'.
  EXPECT_EQ(app_.hotkeys().back(), (Hotkey{Hotkey::command | Hotkey::shift, 'K'}));
}

TEST_F(Setup, BackgroundServicesStartAndAnIdleOneEndsAtOnce) {
  parloom::testing::ScopedEnv env;
  env.set(core::tools_dir_variable, PARLOOM_SOURCE_DIR "/stand-ins/bin");
  env.set("PARLOOM_STANDIN_DATE_NOW", "2025-03-15");
  ASSERT_TRUE(run_setup({}));
  // The inbox watcher, the context agent and the dream, digest, follow-up and report schedulers
  // sleep; the first-seen marker ends.
  constexpr std::size_t schedulers = 6;
  // Waits at most 500 times 10 ms, about five seconds, and stops as soon as no more than six
  // services run. The date file is read afterwards, because the marker works beside the test.
  for (int i = 0; i < 500 && services_.running() > schedulers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(parloom::testing::read_file(aha::first_seen_path()), "2025-03-15");
  EXPECT_EQ(services_.running(), schedulers) << "the schedulers, asleep";
  EXPECT_TRUE(fs::is_directory(home_.path() / "Parloom Inbox" / "Importiert")) << "the watcher's start";
  // The two seconds are the limit given to stop; the tighter 500 ms check shows that sleeping
  // schedulers are woken rather than waited for.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(services_.stop(std::chrono::seconds(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// Start-up, window openings and hotkeys run on the UI thread, so a settings file that needs the
// machine's defaults must not make them probe the machine, which starts children.
TEST_F(Setup, ASettingsFileThatNeedsDefaultsStartsNoChildOnTheUiThread) {
  // Three ways in which the file alone cannot supply all the values: it is outdated, it is
  // missing, or it does not parse.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"an older schema", R"({"schema_version": 4, "language": "en"})"},
      {"no file", std::nullopt},
      {"an unreadable file", "{ not json"},
  };
  for (const auto& [what, text] : cases) {
    const auto path = settings::settings_path();
    // Clears what the previous round left, so "no file" really starts without one. Removing a path
    // that does not exist is no error.
    fs::remove(path);
    if (text) home_.write(fs::relative(path, home_.path()), *text);
    parloom::testing::RecordingAppHandle app;
    app.build_window(main_window_config());
    const core::ipc::Context ui{app, *state_};
    // The first start is on record, so the background services have nothing to ask the date for.
    home_.write(fs::relative(aha::first_seen_path(), home_.path()), "2025-03-15");
    core::Services services;
    // Counted right before setup, so the comparison below covers setup, the window opening and the
    // hotkey together. The pool tasks are dropped by the empty lambda and cannot add to the count.
    const auto before = core::spawned_processes();
    ASSERT_TRUE(setup(ui, {.argv = {"/usr/bin/parloom"}, .dir = home_.path()}, {}, services, [](std::function<void()>) {})) << what;
    menubar::open_quicknote(app);
    context::handle_hotkey(ui, Hotkey{Hotkey::control, 'Q'}, core::KeyState::pressed);
    EXPECT_EQ(core::spawned_processes(), before) << what;
    // The file must be as present or absent as before. In the "no file" round this shows that
    // reading the settings for the UI did not create one.
    EXPECT_EQ(fs::exists(path), text.has_value()) << what << ": only a full load writes the defaults";
  }
  // The last round left "{ not json" on disk, so this reads an unparsable file and still gets the
  // default language.
  EXPECT_EQ(settings::load_without_probe().language, "system");
}

TEST_F(Setup, AnOlderSettingsFileStillGivesItsValuesOnTheUiThread) {
  parloom::testing::write_settings(
      home_, {{"schema_version", 4}, {"language", "en"}, {"context_chip_enabled", true}});
  ASSERT_TRUE(run_setup({}));
  // The older file turns the chip on but names no shortcut, so the key is the default ctrl+alt+C
  // while the stored "en" is still honoured below.
  EXPECT_EQ(app_.hotkeys().back(), (Hotkey{Hotkey::control | Hotkey::alt, 'C'}));
  const auto quicknote = menubar::window_spec(core::label::quicknote, menubar::ui_lang());
  ASSERT_TRUE(quicknote);
  EXPECT_EQ(quicknote->title, "Quick note");
}

TEST_F(Setup, AMenuThatCannotBeBuiltEndsStartUp) {
  app_.fail_app_menu("no menu bar");
  EXPECT_EQ(run_setup({"/nonexistent"}), std::unexpected(std::string("no menu bar")));
  // The log ends at the failed step: no tray, no hotkeys and no links. The argument has caused
  // nothing either, as arguments come after the tray.
  EXPECT_EQ(app_.calls(), (Calls{"build main", "app-menu"}));
}

TEST_F(Setup, ATrayThatCannotBeBuiltEndsStartUp) {
  app_.fail_tray("no tray");
  EXPECT_EQ(run_setup({"/nonexistent"}), std::unexpected(std::string("no tray")));
  EXPECT_EQ(app_.calls(), (Calls{"build main", "app-menu", "tray"}));
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Setup, LaterLinksAreDispatchedInTheirOrder) {
  app_.set_launch_links(std::nullopt);
  ASSERT_TRUE(run_setup({}));
  const auto a = home_.write("a.md", "a");
  const auto b = home_.write("b.md", "b");
  app_.links_handler()({"parloom://push?path=" + a.string(), "file:///ignored.pdf",
                        "parloom://push?path=" + b.string()});
  // Three tasks for three links: each is queued on its own, including the file link, which then
  // yields no path. That leaves a.md and b.md in the order they came.
  EXPECT_EQ(app_.run_ui_queue(), 3u);
  EXPECT_EQ(parloom::testing::paths_of(state_->startup_files->take()), (std::vector<std::string>{a.string(), b.string()}));
}

TEST_F(Setup, TheMcpServerStartsFromThePoolAndNotAfterExit) {
  parloom::testing::ScopedEnv env;
  env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
  env.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.jsonl").string());
  // Points the interpreter at a path that does not exist, so the start fails in a known way after
  // the pkill step and leaves a message to check.
  env.set("FERRYDOCK_PYTHON", (home_.path() / "no-python").string());
  settings({{"schema_version", settings::current_schema}});
  ASSERT_TRUE(run_setup({}));
  EXPECT_FALSE(fs::exists(home_.path() / "tools.jsonl")) << "pkill is not run on the UI thread";
  ASSERT_EQ(background_.size(), 3u) << "the MCP server, then the checks of the two model servers";
  background_[0]();
  EXPECT_EQ(parloom::testing::wait_for_json_lines(home_.path() / "tools.jsonl", 1).size(), 1u) << "pkill first";
  // The message is shared with the code that starts the server, so it is read under its mutex.
  std::lock_guard lock(state_->mcp_http->error_mutex);
  EXPECT_EQ(state_->mcp_http->last_error, "MCP-HTTP-Server nicht startbar: No such file or directory");
}

TEST_F(Setup, ExitEndsTheServerAndNoStartFollows) {
  // Exit comes first on purpose: the task that setup queues afterwards must see that the program
  // is ending and start no child, not even the one that clears old servers.
  on_exit(context());
  background_.clear();
  record_first_start();
  ASSERT_TRUE(run_setup({}));
  const auto started = core::spawned_processes();
  background_.at(0)();
  EXPECT_EQ(core::spawned_processes(), started) << "not even pkill";
}

TEST_F(Setup, TheLocalSearchServersStartFromThePoolWhenChosen) {
  // The MCP server first; the search servers' start only when the settings and files allow it.
  record_first_start();
  // The same fixture serves both rounds. The list is emptied before each setup, so index 1 is the
  // embedding server's check in both.
  for (const bool chosen : {false, true}) {
    settings::Settings current;
    current.embedding_provider = chosen ? "local" : "openai";
    ASSERT_TRUE(settings::write_settings_file(current));
    // Empty files are enough here, because the check is about the server program and the model
    // being present; neither is started in this test.
    home_.write(fs::relative(llama::server_bin(), home_.path()), "");
    home_.write(fs::relative(llama::model_path(llama::embed_model_file), home_.path()), "");
    background_.clear();
    const auto started = core::spawned_processes();
    ASSERT_TRUE(run_setup({}));
    EXPECT_EQ(core::spawned_processes(), started) << "nothing started on the UI thread";
    ASSERT_EQ(background_.size(), 3u) << "the settings and files are checked from the pool";
    // The check hands its start to the pool again, which may grow the list: run it from a copy.
    const auto check = background_[1];
    check();
    EXPECT_EQ(core::spawned_processes(), started) << "the check only hands the start on";
    // With the local provider the check adds one task, so three become four; with the other
    // provider it ends without adding any.
    EXPECT_EQ(background_.size(), chosen ? 4u : 3u);
  }
}

TEST(SecondInstance, HandsItsArgumentsToTheUiThreadCheckedInItsOwnFolder) {
  TempHome home;
  parloom::testing::RecordingAppHandle app;
  const auto state = make_shared_state();
  const auto file = home.write("proj/Notiz.md", "x");
  // Runs both calls on a foreign thread and joins it, so everything they post is queued before the
  // log is examined. The relative "Notiz.md" can be found only from the proj folder passed with
  // it.
  std::thread([&] {
    second_instance({app, *state}, {.argv = {"/usr/bin/parloom"}, .dir = home.path()}, {});
    second_instance({app, *state}, {.argv = {"/usr/bin/parloom", "Notiz.md"}, .dir = file.parent_path()}, {});
  }).join();
  EXPECT_TRUE(app.calls().empty());
  app.run_ui_queue();
  // One opening for two launches. Had the launch without arguments opened the main window as well,
  // the next opening would have logged "show main" and "unminimize main".
  EXPECT_EQ(app.calls(), (Calls{"build main", "focus main", "emit files-received"}));
  EXPECT_EQ(parloom::testing::paths_of(state->startup_files->take()), std::vector<std::string>{file.string()});
}

TEST(LinkArguments, OnlyALaunchWhoseFirstArgumentIsALinkCarriesLinks) {
  using Strings = std::vector<std::string>;
  // The first argument after the program name decides. If it is a link, later links are collected
  // and plain paths such as /tmp/a skipped; if it is a path, a link behind it does not count.
  const std::pair<Strings, std::optional<Strings>> cases[] = {
      {{"parloom", "parloom://ask?q=x"}, Strings{"parloom://ask?q=x"}},
      {{"parloom", "parloom://ask?q=x", "/tmp/a", "parloom://push?path=/b"},
       Strings{"parloom://ask?q=x", "parloom://push?path=/b"}},
      {{"parloom", "/tmp/a", "parloom://ask?q=x"}, std::nullopt},
      {{"parloom", "--push-shared-text", "/tmp/parloom-share.x"}, std::nullopt},
      {{"parloom"}, std::nullopt},
  };
  for (const auto& [argv, links] : cases) EXPECT_EQ(link_arguments(argv), links) << argv.back();
}

TEST(CloseRule, MainAndMeetingHideTheOthersClose) {
  for (const char* label : {"main", "meeting", "settings"}) EXPECT_TRUE(close_hides(label)) << label;
  for (const char* label : {"overlay", "context", "quicknote"}) EXPECT_FALSE(close_hides(label)) << label;
}

TEST(AppMenu, ThreeMenusOfStandardItemsWhateverTheLanguage) {
  using core::StandardItem;
  using Kind = core::MenuEntry::Kind;
  const core::AppMenu menu = app_menu();
  ASSERT_EQ(menu.menus.size(), 3u);
  const auto items = [](const core::Menu& m) {
    std::vector<std::pair<Kind, StandardItem>> out;
    for (const auto& e : m.entries) {
      EXPECT_NE(e.kind, Kind::item) << "no item of Parloom's own";
      // A separator has no meaningful standard item, so a fixed one is filled in. That makes
      // separators equal to each other and lets whole menus be compared as lists of pairs.
      out.emplace_back(e.kind, e.kind == Kind::separator ? StandardItem::about : e.standard);
    }
    return out;
  };
  const auto item = [](StandardItem which) { return std::pair{Kind::standard, which}; };
  const auto separator = std::pair{Kind::separator, StandardItem::about};
  EXPECT_EQ(menu.menus[0].title, "Parloom");
  EXPECT_EQ(items(menu.menus[0]),
            (std::vector{item(StandardItem::about), separator, item(StandardItem::services), separator,
                         item(StandardItem::hide), item(StandardItem::hide_others),
                         item(StandardItem::show_all), separator, item(StandardItem::quit)}));
  EXPECT_EQ(menu.menus[1].title, "Bearbeiten");
  EXPECT_EQ(items(menu.menus[1]),
            (std::vector{item(StandardItem::undo), item(StandardItem::redo), separator,
                         item(StandardItem::cut), item(StandardItem::copy), item(StandardItem::paste),
                         item(StandardItem::select_all)}));
  EXPECT_EQ(menu.menus[2].title, "Fenster");
  EXPECT_EQ(items(menu.menus[2]), (std::vector{item(StandardItem::minimize), item(StandardItem::maximize),
                                                separator, item(StandardItem::close_window)}));
  EXPECT_EQ(menu.menus[0].entries[0].label, "Über Parloom");
  EXPECT_EQ(menu.about_name, "Parloom");
  EXPECT_EQ(menu.about_version, "0.72.3");
  for (const auto& m : menu.menus) {
    for (const auto& e : m.entries) {
      // Of the standard items, just the about entry brings its own label; the others must leave
      // theirs empty.
      if (e.standard != StandardItem::about) {
        EXPECT_TRUE(e.label.empty());
      }
    }
  }
}

}  // namespace
}  // namespace parloom::lib
