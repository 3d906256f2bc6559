/*
 * Turns shortcut text into key combinations, lets a hotkey press open its window, and keeps a
 * topic read from the frontmost window. A capture runs the script through osascript, reads
 * application and title from the lines it prints, and puts the result into the slot. Capturing and
 * taking meet in that slot alone, and taking empties it, so a topic is used once.
 */
#include "app/context.h"

#include "app/menubar.h"
#include "app/state.h"
#include "capture/apple_notes.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::context {
namespace {

using namespace std::chrono_literals;
using core::Hotkey;

// A modifier word's flag, or 0 when the part is no modifier word.
std::uint8_t modifier_of(std::string_view part) {
  if (part == "alt" || part == "option") return Hotkey::alt;
  if (part == "ctrl" || part == "control") return Hotkey::control;
  if (part == "shift") return Hotkey::shift;
  if (part == "cmd" || part == "command" || part == "super") return Hotkey::command;
  return 0;
}

// The key a part names ('A'..'Z', '0'..'9', ' '), or 0 when it names none.
char key_of(std::string_view part) {
  if (part == "space") return ' ';
  if (part.size() != 1) return 0;
  const char c = part.front();
  if (c >= '0' && c <= '9') return c;
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return 0;
}

}  // namespace

std::optional<Hotkey> parse_shortcut(std::string_view text) {
  text = core::utf8::trim(text);
  if (text.empty()) return std::nullopt;
  Hotkey hotkey;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing "+" gives one more, empty part and is refused: for
  // "alt+" the second round starts at 4, the text's size. After a last part without "+", start is
  // size + 1 and the loop ends.
  while (start <= text.size()) {
    const auto end = std::min(text.find('+', start), text.size());
    const std::string part = core::utf8::ascii_lower(core::utf8::trim(text.substr(start, end - start)));
    start = end + 1;
    if (part.empty()) return std::nullopt;
    if (const auto modifier = modifier_of(part)) {
      // Repeated or synonymous modifier words merge, so "alt+option+k" equals "alt+k".
      hotkey.modifiers |= modifier;
      continue;
    }
    const char key = key_of(part);
    // An unknown word and a second key both end here: "k+j" fails, while "k+alt" passes because
    // the order is free.
    if (key == 0 || hotkey.key != 0) return std::nullopt;
    hotkey.key = key;
  }
  if (hotkey.key == 0) return std::nullopt;
  return hotkey;
}

Hotkey chip_hotkey(std::string_view shortcut_setting) {
  if (auto parsed = parse_shortcut(shortcut_setting)) return *parsed;
  // The dereference relies on the default itself keeping to the grammar; a changed default must
  // still parse.
  return *parse_shortcut(default_chip_shortcut);
}

void handle_hotkey(core::ipc::Context context, const Hotkey& hotkey, core::KeyState state) {
  if (state == core::KeyState::released) return;
  // The fixed combinations are compared first, so a chip setting of "alt+n" opens the quick note
  // and not the chip.
  if (hotkey == quicknote_hotkey) {
    menubar::open_quicknote(context.app);
  } else if (hotkey == overlay_hotkey) {
    menubar::open_overlay(context.app);
  } else if (hotkey == meeting_hotkey) {
    menubar::open_meeting(context.app);
  } else if (settings::load_without_probe().context_chip_enabled) {
    menubar::open_context_window(context.app, context.state.context_topic);
  }
}

std::string topic_script() {
  // The title is read in a try block of its own, so a process without a front window still returns
  // its name, followed by an empty line.
  return "tell application \"System Events\"\n"
         "  set p to first application process whose frontmost is true\n"
         "  set appName to name of p\n"
         "  set winTitle to \"\"\n"
         "  try\n"
         "    set winTitle to name of front window of p\n"
         "  end try\n"
         "  return appName & \"\\n\" & winTitle\n"
         "end tell";
}

std::optional<std::string> topic_from_output(std::string_view output) {
  // The order of these two calls matters: the first line is the application, the next one the
  // title.
  const std::string app(core::utf8::trim(core::utf8::take_line(output)));
  const std::string title(core::utf8::trim(core::utf8::take_line(output)));
  if (app.empty() || core::utf8::ascii_lower(app) == "parloom") return std::nullopt;
  return title.empty() ? app : app + " — " + title;
}

void capture_topic(ContextTopicSlot& slot) {
  // Any failure of the runner means no topic.
  const auto output = apple_notes::run_osascript({"-e", topic_script()}, core::limits::window_topic);
  std::optional<std::string> topic;
  if (output) topic = topic_from_output(*output);
  // Overwritten by every capture, also by one that found nothing.
  slot.replace(std::move(topic));
}

std::string context_take_topic(ContextTopicSlot& slot) { return slot.take().value_or(""); }

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  return {
      {"context_take_topic", core::ipc::Mode::sync, false,
       [](const Args&, Context& c) -> Answer { return context_take_topic(*c.state.context_topic); }},
  };
}

}  // namespace parloom::context
