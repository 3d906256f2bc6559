// What reaches Parloom from outside on the command line: file paths of a launch or of a second
// launch, and the shared-text form. Accepted files wait in StartupFiles for the main page.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/app_handle.h"

namespace parloom::capture {

// A file waiting for the main page. One a link handed over (`from_link`) is read only after the
// user's click: whoever gets a link opened must not send a file the user never looked at to the
// engine. One an earlier run's auto-push left unfinished (`confirm`) is read at once, as its
// folder asked, but its preview waits for the user's decision whatever the auto-push setting:
// it is not pushed again unasked. `gbrain`: the knowledge base the file was meant for, when one was.
struct StartupFile {
  std::string path;
  bool from_link = false;
  bool confirm = false;
  std::optional<std::string> gbrain;
  bool operator==(const StartupFile&) const = default;
};

// Files waiting for the main page, in the order they came; taken whole by take_startup_files.
// Duplicates are kept.
class StartupFiles {
 public:
  void append(const std::vector<std::string>& paths);
  void append_files(std::vector<StartupFile> files);
  std::vector<StartupFile> take();

 private:
  std::mutex mutex_;
  std::vector<StartupFile> files_;
};

// Where files from outside are handed over: the list the main page takes them from, and the
// opener that brings that page's window up or builds it (the application's, which knows its
// windows).
struct Intake {
  core::AppHandle& app;
  std::shared_ptr<StartupFiles> files;
  std::function<void(core::AppHandle&)> show_main;
};

// A rejected path argument and why.
struct SkippedPath {
  std::string input;
  std::string reason;
};
nlohmann::ordered_json to_json(const std::vector<SkippedPath>& skipped);

struct CaptureInput {
  std::vector<std::string> accepted;  // canonical paths
  std::vector<SkippedPath> skipped;
};

// One start of the program: its whole argument list, argument 0 included, and the folder it was
// started in. A second launch's folder is not the running instance's, so its relative paths
// count from `dir`, never from the folder of the process that checks them.
struct Launch {
  std::vector<std::string> argv;
  std::filesystem::path dir;
};

// The file a path argument (already trimmed) names for a launch in `launch_dir`: an absolute path
// and a "parloom:" link as they are, a relative path joined onto the folder; none for a relative
// path when the folder is unknown (empty or itself relative).
std::optional<std::filesystem::path> launch_path(std::string_view argument,
                                                 const std::filesystem::path& launch_dir);

// The checks of each argument, without acting on them; relative ones count from `launch_dir`.
CaptureInput check_capture_args(const std::vector<std::string>& args, const std::filesystem::path& launch_dir);

// Checks the arguments and acts: the main window comes up when anything was accepted or skipped,
// accepted files join StartupFiles ("files-received"), rejected ones are reported
// ("capture-args-skipped"). An empty list does nothing.
CaptureInput accept_capture_args(const Intake& intake, const std::vector<std::string>& args,
                                 const std::filesystem::path& launch_dir);

// Shows or re-creates the main window, appends `paths` to StartupFiles and sends
// "files-received", in that order, on the UI thread.
void hand_over_files(const Intake& intake, std::vector<std::string> paths);

// The same for the one file of a link, which waits for the user's click.
void hand_over_link_file(const Intake& intake, std::string path);

// The same for files as they are to wait (for the user's click, or not).
void hand_over_startup_files(const Intake& intake, std::vector<StartupFile> files);

// A shared text as read from the text service's file. The file stays until the text is kept
// elsewhere (its push noted, or its failure recorded), so that a kill at any moment leaves the
// text in one place or the other.
struct SharedText {
  std::string text;
  std::filesystem::path file;
  dev_t device = 0;
  ino_t inode = 0;
};

// Removes the file `shared` was read from, unless another file has taken its name since.
void remove_shared_text_file(const SharedText& shared);

// Where a shared text goes once it has been read, and where a failure to read it is reported.
struct SharedTextRoute {
  std::function<void(core::AppHandle&, SharedText shared)> push;
  std::function<void(core::AppHandle&, std::string_view label, std::string_view name,
                     std::string_view error)>
      report_failure;
};

// A whole launch: "--push-shared-text" PATH as arguments 1 and 2 hands PATH to
// handle_shared_text_arg; otherwise every argument from 1 on is a path to capture.
void accept_startup_argv(const Intake& intake, const Launch& launch, const SharedTextRoute& route);

// Reads and pushes the text service's temporary file on a thread of its own; returns at once.
void handle_shared_text_arg(core::AppHandle& app, std::string path, const SharedTextRoute& route);

// The reading itself: only the text service's own file (a regular file of this user named
// "parloom-share.*" directly in a temporary directory) is read, and left where it is for the
// push to remove. The text, or the error text to report.
std::expected<SharedText, std::string> read_shared_text(const std::filesystem::path& path);
void push_shared_text_file(core::AppHandle& app, const std::filesystem::path& path,
                           const SharedTextRoute& route);

}  // namespace parloom::capture
