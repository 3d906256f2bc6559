// Watch folders and the default inbox: files saved into a watch folder are moved into its
// "Importiert" subfolder once they have settled, then pushed at once (auto-push) or handed to the
// main window's push queue. Also the capture sources: the iCloud capture folder for the iPhone
// and the meeting companion.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/pipeline.h"
#include "core/folder_watch.h"
#include "core/ipc.h"
#include "core/services.h"

namespace parloom::inbox {

// HOME joined with "Parloom Inbox"; none when HOME is unset or not valid text.
std::optional<std::filesystem::path> default_inbox();

// Makes sure the default inbox and its "Importiert" folder exist (a failure to create them is
// ignored) and gives the inbox's path, or the error text when there is no default inbox.
std::expected<std::string, std::string> inbox_path();

// Creates the folder's "Importiert" subfolder with every missing parent (errors ignored).
std::filesystem::path ensure_dirs(const std::filesystem::path& folder);

// What one folder gave: the new paths of the files taken, and whether something was left for a
// later look (a file not yet settled, an entry that could not be read, a failed move, a folder
// that could not be listed).
struct Collected {
  std::vector<std::string> paths;
  std::vector<std::string> names;  // the files' names before the move
  bool pending = false;
  // A file was left where it is because its name is not valid UTF-8: as text it would name
  // another file, or none.
  bool names_not_text = false;
};

// Called with the new paths of the files about to be moved; false keeps them where they are.
using BeforeMove = std::function<bool(const std::vector<std::string>& targets)>;

// Moves the folder's settled files (modified at least 2 whole seconds ago, not hidden, not
// folders, named in valid UTF-8; links to files count) into "Importiert" under a free name and
// gives their new paths.
Collected collect_ready_in(const std::filesystem::path& folder, const BeforeMove& before_move = {});
std::vector<std::string> collect_ready(const std::filesystem::path& folder);

// Where the watcher's files go: auto-pushes into `pipeline`, their voice memos made text by
// `transcribe`; every other file to the main page through `intake`.
struct Targets {
  capture::Intake intake;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  pipeline::MemoTranscriber transcribe;
};

// One pass over every watch folder of the settings; true when something was left pending. A folder
// with a file whose name is not valid UTF-8 is named to the user once in this run. With
// `watch`, every folder looked into (and the data directory, for saved settings) is watched
// before it is looked into.
bool watch_pass(const Targets& where, core::FolderWatch* watch = nullptr);

// How many passes this process has run; the benchmark reads it to show an idle watcher runs none.
std::uint64_t passes_run();

struct WatcherTiming {
  std::chrono::milliseconds interval = std::chrono::seconds(2);
};

// What an earlier run left under way: its pushes without a record are recorded as failed with an
// unknown outcome; the files its auto-pushes moved into "Importiert" that are still there without
// a record are handed to the main window's push queue, each waiting for the user's decision.
// Their notes stay until their records are written or the user cancels them; the journal is
// compacted to them, unless an unknown outcome could not be recorded: then every note stays.
void offer_unfinished_auto_pushes(const capture::Intake& intake);

// Starts the watcher on a service thread: the default inbox's "Importiert" at once, the files an
// earlier run's auto-push left unfinished offered, then a pass every interval while anything may
// have changed.
void start_watcher(Targets targets, core::Services& services, WatcherTiming timing = {});

// ---- capture sources ----

// HOME's "Library/Mobile Documents/com~apple~CloudDocs" on macOS; none elsewhere and without HOME.
std::optional<std::filesystem::path> icloud_drive_dir();
std::optional<std::filesystem::path> icloud_drive_dir_for(const std::optional<std::string>& home);

// {"key", "available", "reasonDe"?, "reasonEn"?, "path"?} in this order.
nlohmann::ordered_json icloud_inbox_status_for(const std::optional<std::filesystem::path>& drive);
nlohmann::ordered_json icloud_inbox_status();
nlohmann::ordered_json meeting_companion_status();
nlohmann::ordered_json capture_source_status();

std::expected<std::string, std::string> setup_iphone_watch_folder_for(
    const std::optional<std::filesystem::path>& drive);
std::expected<std::string, std::string> setup_iphone_watch_folder();

// The commands inbox_path, icloud_inbox_status, meeting_companion_status, capture_source_status
// and setup_iphone_watch_folder.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::inbox
