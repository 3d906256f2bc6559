#include <gtest/gtest.h>

#include "app/context.h"
#include "app/state.h"
#include "support/commands.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::context {
namespace {

using core::Hotkey;
using parloom::testing::ScopedEnv;

constexpr std::uint8_t alt = Hotkey::alt, ctrl = Hotkey::control, shift = Hotkey::shift,
                       cmd = Hotkey::command;

// A nullopt in expected marks a text that must be refused as a whole, not read in part.
struct ShortcutCase {
  const char* text;
  std::optional<Hotkey> expected;
};

TEST(ParseShortcut, ReadsModifiersAndExactlyOneKey) {
  const ShortcutCase cases[] = {
      {"ctrl+alt+c", Hotkey{ctrl | alt, 'C'}},
      {"Ctrl + Alt + C", Hotkey{ctrl | alt, 'C'}},
      {"c+ctrl+alt", Hotkey{ctrl | alt, 'C'}},
      {"cmd+shift+k", Hotkey{cmd | shift, 'K'}},
      {"Command+Super+K", Hotkey{cmd, 'K'}},
      {"option+space", Hotkey{alt, ' '}},
      {"control+7", Hotkey{ctrl, '7'}},
      {"k", Hotkey{0, 'K'}},
      {"  alt+alt+n  ", Hotkey{alt, 'N'}},  // a repeated modifier is harmless
      // invalid
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ctrl+alt", std::nullopt},   // no key
      {"ctrl+a+b", std::nullopt},   // two keys
      {"ctrl+f5", std::nullopt},    // unknown key
      {"ctrl+ä", std::nullopt},     // not an ASCII letter
      {"meta+x", std::nullopt},     // unknown word
      {"hyper+x", std::nullopt},
      {"ctrl++c", std::nullopt},    // empty part
      {"ctrl+", std::nullopt},
      {"+c", std::nullopt},
      {"ctrl+,", std::nullopt},
  };
  // Presence is compared before the value, so a wrongly accepted or refused text fails by itself
  // and an empty optional is never dereferenced.
  for (const auto& c : cases) {
    const auto parsed = parse_shortcut(c.text);
    EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (parsed && c.expected) {
      EXPECT_EQ(core::describe(*parsed), core::describe(*c.expected)) << c.text;
    }
  }
}

TEST(ParseShortcut, ChipFallsBackToControlOptionC) {
  // Empty, blank, unknown word and missing key each stand for one way a setting fails to parse;
  // none of them may leave the chip without a combination.
  for (const char* setting : {"", "  ", "hyper+x", "ctrl+"}) {
    EXPECT_EQ(chip_hotkey(setting), (Hotkey{ctrl | alt, 'C'})) << setting;
  }
  EXPECT_EQ(chip_hotkey("cmd+shift+k"), (Hotkey{cmd | shift, 'K'}));
}

TEST(ContextTopic, ScriptIsTheNineLines) {
  const std::string script = topic_script();
  // Eight line breaks separate nine lines, because the last line ends without one.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 8);
  // The doubled backslash keeps \n as two characters inside the script, so the script's own string
  // literal makes the break between app and title.
  EXPECT_NE(script.find("  return appName & \"\\n\" & winTitle\nend tell"), std::string::npos);
  EXPECT_FALSE(script.ends_with("\n"));
}

TEST(ContextTopic, IsAppAndWindowTitleOrNone) {
  // The first output line is the app, the second the title, both trimmed; later lines are dropped,
  // so Mail, Inbox and a third line give "Mail — Inbox". A missing title leaves the app alone,
  // while a missing app or Parloom itself, in either letter case shown, gives no topic.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Safari\nStart Page\n", "Safari — Start Page"},
      {"  Safari  \n  Start Page \n", "Safari — Start Page"},
      {"Finder\n\n", "Finder"},
      {"Finder", "Finder"},
      {"Mail\nInbox\nsecond line of a title\n", "Mail — Inbox"},
      {"Parloom\nSchnellnotiz\n", std::nullopt},
      {"PARLOOM\n", std::nullopt},
      {"\nUntitled\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(topic_from_output(output), expected) << output;
}

class CaptureTopic : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/tests/fixtures/frontmost"); }
  ScopedEnv env_;
  ContextTopicSlot slot_;
};

TEST_F(CaptureTopic, FillsTheSlotAndATakeEmptiesIt) {
  env_.set("PARLOOM_STANDIN_FRONT_APP", "Safari");
  env_.set("PARLOOM_STANDIN_FRONT_TITLE", "Start Page");
  capture_topic(slot_);
  EXPECT_EQ(context_take_topic(slot_), "Safari — Start Page");
  // A take from an emptied slot answers an empty string, not an error.
  EXPECT_EQ(context_take_topic(slot_), "");
}

TEST_F(CaptureTopic, AFailedOrOwnCaptureOverwritesWithNone) {
  env_.set("PARLOOM_STANDIN_FRONT_APP", "Finder");
  capture_topic(slot_);
  env_.set("PARLOOM_STANDIN_FRONT_APP", "Parloom");
  // The slot still holds Finder here, so the empty take below proves that a capture without a
  // topic clears the old one instead of leaving it in place.
  capture_topic(slot_);
  EXPECT_EQ(context_take_topic(slot_), "");

  env_.set("PARLOOM_STANDIN_FRONT_APP", "Finder");
  capture_topic(slot_);
  env_.unset("PARLOOM_STANDIN_FRONT_APP");  // no Automation permission: the runner fails
  capture_topic(slot_);
  EXPECT_EQ(context_take_topic(slot_), "");
}

class HotkeyHandler : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/tests/fixtures/frontmost"); }
  void chip_enabled(bool on) {
    parloom::testing::write_settings(home_, {{"context_chip_enabled", on}});
  }
  void press(const Hotkey& hotkey, core::KeyState state = core::KeyState::pressed) {
    handle_hotkey(core::ipc::Context{app_, *state_}, hotkey, state);
  }

  parloom::testing::TempHome home_;
  ScopedEnv env_;
  parloom::testing::RecordingAppHandle app_;
  std::unique_ptr<SharedState> state_ = make_shared_state();
};

TEST_F(HotkeyHandler, FixedCombinationsOpenTheirWindowsOnPressOnly) {
  const std::pair<Hotkey, std::string> cases[] = {
      {quicknote_hotkey, "build quicknote"},
      {overlay_hotkey, "build overlay"},
      {meeting_hotkey, "build meeting"},
  };
  for (const auto& [hotkey, call] : cases) {
    // A new recorder for each combination keeps earlier calls out: the release must leave it
    // empty, and the press must then add exactly one call.
    parloom::testing::RecordingAppHandle app;
    handle_hotkey(core::ipc::Context{app, *state_}, hotkey, core::KeyState::released);
    EXPECT_TRUE(app.calls().empty()) << core::describe(hotkey);
    handle_hotkey(core::ipc::Context{app, *state_}, hotkey, core::KeyState::pressed);
    EXPECT_EQ(app.calls(), (std::vector<std::string>{call})) << core::describe(hotkey);
  }
}

TEST_F(HotkeyHandler, ChipCombinationCapturesTheTopicThenOpensTheChip) {
  chip_enabled(true);
  env_.set("PARLOOM_STANDIN_FRONT_APP", "Safari");
  env_.set("PARLOOM_STANDIN_FRONT_TITLE", "Start Page");
  press(Hotkey{ctrl | alt, 'C'});
  // The capture runs on its own thread; only the window work comes back to the UI thread.
  ASSERT_TRUE(app_.wait_for_ui_work(std::chrono::seconds(30)));
  // The window work is queued but has not run, so no call may be recorded yet; run_ui_queue plays
  // the UI thread.
  EXPECT_TRUE(app_.calls().empty());
  app_.run_ui_queue();
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"build context"}));
  EXPECT_EQ(context_take_topic(*state_->context_topic), "Safari — Start Page");
}

TEST_F(HotkeyHandler, ChipCombinationDoesNothingWhileTheChipIsOff) {
  chip_enabled(false);
  press(Hotkey{ctrl | alt, 'C'});
  press(Hotkey{cmd | shift, 'K'});
  // The capture would start on another thread, so an empty call list alone proves little; the wait
  // gives such a thread time to queue its work.
  EXPECT_FALSE(app_.wait_for_ui_work(std::chrono::milliseconds(200)));
  EXPECT_TRUE(app_.calls().empty());
}

TEST(ContextTakeTopic, AnswersThroughTheCommandTable) {
  parloom::testing::CommandHarness harness;
  // Fills the slot directly, without a capture, to show that the command takes from the same
  // shared state.
  harness.state->context_topic->replace("Mail — Inbox");
  EXPECT_EQ(harness.call("context_take_topic").value(), "Mail — Inbox");
  EXPECT_EQ(harness.call("context_take_topic").value(), "");
}

}  // namespace
}  // namespace parloom::context
