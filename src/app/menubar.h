// The windows and their openers, the tray icon and its menu, the quick note and the screen-region
// capture: every way the user reaches Parloom from the desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "core/app_handle.h"
#include "core/desktop.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/slot.h"
#include "core/window_labels.h"

namespace parloom::menubar {

// The note type the next quick-note page starts with.
using QuicknoteTypeSlot = core::Slot<std::string>;

// The language of window titles and the tray: "en", "fr", "it" or "es" when the setting
// `language` is exactly that code, "de" for every other value. Reads the settings afresh.
std::string ui_lang();

// What a window shows once its page's render process has ended several times in a row, in
// `lang`: the message, and the button that loads the page again.
struct PageEndedText {
  std::string_view message;
  std::string_view load_again;
};
PageEndedText page_ended_text(std::string_view lang);

// A window as its opener builds it, its title in `lang` where it has one per language. Unknown
// labels have none.
std::optional<core::WindowSpec> window_spec(std::string_view label, std::string_view lang);

// The openers: an existing window is shown (un-minimized for "main" and "meeting") and focused;
// a missing one is built. Callable from any thread; the window work runs on the UI thread.
void show_or_create_main(core::AppHandle& app);
void open_quicknote(core::AppHandle& app);
void open_meeting(core::AppHandle& app);
void open_overlay(core::AppHandle& app);
void open_context(core::AppHandle& app);

// Captures the context topic on a thread of its own, then opens the chip on the UI thread;
// returns at once.
void open_context_window(core::AppHandle& app, std::shared_ptr<context::ContextTopicSlot> topic);

// Stores `initial_type` for the next quick-note page when one is given, then opens the quick note.
void open_quicknote_window(core::AppHandle& app, QuicknoteTypeSlot& slot,
                           std::optional<std::string> initial_type);
// The stored note type, or "" when there is none; the slot is empty afterwards.
std::string quicknote_take_type(QuicknoteTypeSlot& slot);

// The tray menu in `lang`; the context-chip item only when the chip is enabled.
std::vector<core::MenuEntry> tray_menu(std::string_view lang, bool context_chip_enabled);
// Builds the tray icon with its menu and handlers, once, at start-up.
std::expected<void, std::string> build_tray(core::ipc::Context context);
void on_tray_menu(core::ipc::Context context, std::string_view id);
void on_tray_click(core::AppHandle& app, core::MouseButton button, core::ButtonState state);

// Pushes a short text into a knowledge base through the engine and waits for it: the engine's
// trimmed answer, or the error text. `profile`: the knowledge base; none or "" for the default one.
std::expected<std::string, std::string> quick_note(const core::AppHandle& app, std::string_view text,
                                                   const std::optional<std::string>& note_type,
                                                   const std::optional<std::string>& profile = std::nullopt);

// Starts an interactive screen-region capture on a thread of its own; returns at once.
void capture_screenshot(core::ipc::Context context);
// The capture itself: the region is saved as a PNG in the temporary directory and handed to the
// main window's push queue; a failure is reported by a notification, a cancel is silent.
void capture_screen_region(core::ipc::Context context);
// Reserves the file a capture labelled `label` goes to: the first name in `dir` that nothing
// holds, created empty and exclusively, so no other capture can take it; the system's error text
// when none can be created.
std::expected<std::filesystem::path, std::string> reserve_capture_path(const std::filesystem::path& dir,
                                                                       std::string_view label);
// What went wrong with the capture program: the system's text when it could not run, else its
// trimmed standard error ("" when the user cancelled).
std::string capture_error_message(const std::expected<core::RunResult, core::SpawnError>& result);

// The window, quick-note, screen-capture and quit commands.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::menubar
