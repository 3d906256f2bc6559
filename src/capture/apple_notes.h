// AppleScript runs and the import of the Notes app's notes: every note's body is written out as
// HTML, converted to a plain-text file named after the note, and the folder goes to the engine as
// a Markdown-folder import (a data job).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"

namespace parloom::data {
struct DataSlot;
}

namespace parloom::apple_notes {

// Runs /usr/bin/osascript with `arguments` (a script file or "-e" and a script, then the script's
// own arguments, after a "--" whenever there are any) and answers its whole standard output, or the error text. Its stderr is
// discarded; after `time_limit` its process group is killed. The error texts name the Notes app
// whatever the script was; callers with scripts of their own drop them.
std::expected<std::string, std::string> run_osascript(std::vector<std::string> arguments,
                                                      std::chrono::milliseconds time_limit);

// A note name as a file name: "/", ":" and NUL become "-", other controls a blank, trimmed, cut
// to 120 characters, trimmed again; "Notiz" when nothing is left. Also short enough that the name,
// a " (n)" suffix and ".md" fit a file name's 255 bytes.
std::string sanitize_filename(std::string_view name);

// The first of `name`, "name (2)", "name (3)", … whose caseless form (core::utf8::caseless_key,
// as macOS's disk compares names) is not in `used`; that form joins `used`.
std::string unique_name(const std::string& name, std::set<std::string>& used);

// The folder list's output: trimmed, split at ", ", pieces trimmed, empty ones dropped.
std::vector<std::string> split_folders(std::string_view output);

// The names of the Notes app's folders, in its order.
std::expected<std::vector<std::string>, std::string> apple_notes_folders();

// The AppleScript that writes each note's body to NNNN.html in its first argument (for the folder
// named by its second, "" for every note) and answers the notes' names, one a line.
std::string export_script();

// Exports, converts and starts the import job in `slot`; the number of notes converted.
std::expected<std::size_t, std::string> import_apple_notes(core::AppHandle& app,
                                                           const std::shared_ptr<data::DataSlot>& slot,
                                                           const std::optional<std::string>& folder);

// The commands apple_notes_folders and import_apple_notes, whose import jobs run in `slot`.
std::vector<core::ipc::Command> commands(std::shared_ptr<data::DataSlot> slot);

}  // namespace parloom::apple_notes
