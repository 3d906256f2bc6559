// The global hotkeys' grammar and handler, and the context topic: what the user is working on,
// captured from the frontmost window for the context chip.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/desktop.h"
#include "core/ipc.h"
#include "core/slot.h"

namespace parloom::context {

// The topic of the latest capture, until the chip page takes it.
using ContextTopicSlot = core::Slot<std::string>;

// The hotkeys every start registers, in this order: quick note, ask overlay, meeting companion.
inline constexpr core::Hotkey quicknote_hotkey{core::Hotkey::alt, 'N'};
inline constexpr core::Hotkey overlay_hotkey{core::Hotkey::alt, ' '};
inline constexpr core::Hotkey meeting_hotkey{core::Hotkey::alt, 'T'};
inline constexpr std::string_view default_chip_shortcut = "ctrl+alt+c";

// "ctrl+alt+c", "Cmd + Shift + K", "option+space", "k": modifier words and exactly one key (a
// letter, a digit or "space") joined by "+", in any order; none for anything else.
std::optional<core::Hotkey> parse_shortcut(std::string_view text);

// The context-chip combination: the setting when it parses, else ctrl+alt+c.
core::Hotkey chip_hotkey(std::string_view shortcut_setting);

// The one handler of every registered hotkey: presses of the three fixed combinations open their
// windows; any other press opens the context chip when it is enabled. Releases do nothing.
void handle_hotkey(core::ipc::Context context, const core::Hotkey& hotkey, core::KeyState state);

// The AppleScript that reads the frontmost application's name and its front window's title.
std::string topic_script();

// The topic in the runner's output: "{app} — {title}", or the application alone without a
// title; none for no application name or for Parloom's own windows.
std::optional<std::string> topic_from_output(std::string_view output);

// Asks the system for the frontmost window (up to 5 seconds) and replaces the slot's content
// with the topic found, or with none. Never on the UI thread.
void capture_topic(ContextTopicSlot& slot);

// The topic of the latest capture, or "" when there is none; the slot is empty afterwards.
std::string context_take_topic(ContextTopicSlot& slot);

// The command context_take_topic.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::context
