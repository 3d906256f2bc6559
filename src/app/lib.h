// The application's static description, its command table, and the wiring that hands each
// subsystem the records and openers it needs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "capture/inbox.h"
#include "capture/pipeline.h"
#include "core/desktop.h"
#include "core/ipc.h"
#include "core/services.h"
#include "settings/privacy.h"

namespace parloom::lib {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
};

const Identity& identity();

using WindowConfig = core::WindowSpec;

// The one window created at start; its opener re-creates it with the same description.
const WindowConfig& main_window_config();

// The commands the pages may call, each with its mode, over the records of `state`; built once at
// start.
std::vector<core::ipc::Command> command_table(SharedState& state);

// ---- what the subsystems are handed ------------------------------------------------------------

// Hands the settings the local runtime probe of the local AI set-up; once, at start-up, before
// any settings are read.
void hand_in_local_url_probe();

// The health of the local model servers, as the privacy status asks for it.
privacy::LocalServers local_servers();

// Voice memos made text on the transcription server of `state`.
pipeline::MemoTranscriber memo_transcriber(const SharedState& state);

// Where files from outside go: the startup files of the context's state, the main window's opener.
capture::Intake intake(core::ipc::Context context);

// Where the watch folders' files go.
inbox::Targets watch_targets(core::ipc::Context context);

// A fresh bearer token for the MCP-over-HTTP server: 32 bytes of the system's secure random
// source, URL-safe base64 without padding (43 characters). Stores nothing.
std::expected<std::string, std::string> generate_mcp_http_token();

// ---- start-up and the application's hooks ----------------------------------------------------

// The app menu bar: "Parloom", "Bearbeiten" and "Fenster", built from the platform's standard items.
core::AppMenu app_menu();
std::expected<void, std::string> build_menu(core::AppHandle& app);

// Where the shared text of "--push-shared-text" goes: a push numbered in `pipeline`.
capture::SharedTextRoute shared_text_route(std::shared_ptr<pipeline::Pipeline> pipeline);

// Hands a task to the worker pool; the setup hook's services that wait for a child go there.
using Background = std::function<void(std::function<void()>)>;

// The setup hook, once the event loop is ready and "main" exists: app menu bar, tray, the launch
// arguments, the global hotkeys, the links of the launch, then the background services (threads
// owned by `services`, waiting work handed to `background`), last the print service's refresh.
// An error ends start-up.
std::expected<void, std::string> setup(core::ipc::Context context, const capture::Launch& launch,
                                       const capture::SharedTextRoute& route, core::Services& services,
                                       const Background& background);

// The exit path, once when the event loop ends: running downloads are stopped, then the servers
// Parloom started, the MCP server first.
void on_exit(core::ipc::Context context);

// The window-event rule: closing "main", "meeting" or any other window keeps it alive, hidden,
// with its page state; "overlay", "context" and "quicknote" close for good.
bool close_hides(std::string_view label);

// A second launch's argument list and working directory, handed over by the single-instance
// service off the UI thread; its relative paths count from its own working directory.
void second_instance(core::ipc::Context context, const capture::Launch& launch,
                     const capture::SharedTextRoute& route);

// The desktop hands links over as the launch's arguments ("parloom %u"): an argument list whose
// argument 1 is a parloom: link carries the links from argument 1 on that are links; any other
// argument list carries none.
std::optional<std::vector<std::string>> link_arguments(const std::vector<std::string>& argv);

// The system asks Parloom to open documents or links: local files are copied into the inbox,
// off the UI thread and one request after the other, then the main window is shown.
void open_request(core::ipc::Context context, std::vector<std::string> urls);
// The Dock icon was clicked.
void reopen(core::AppHandle& app);

// ---- links, launch files and files opened with Parloom ---------------------------------------

// Decodes one query component: "+" is a space, "%" and two hex digits the byte they spell, any
// other "%" stays; the bytes are read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view text);

// Acts on one parloom: link, on the UI thread: "ask" opens the overlay with the question, "push"
// hands one existing file to the main page. Everything else is ignored.
void handle_deep_link(core::ipc::Context context, std::string_view link);
// Hands the link to the UI thread, behind its current work.
void dispatch_deep_link(core::ipc::Context context, std::string link);

// The files waiting for the main page, in order, each {"path", "from_link"}, plus "gbrain" for a
// file meant for one knowledge base: a file "from_link" waits for the user's click. The list is
// empty afterwards.
nlohmann::json take_startup_files(capture::StartupFiles& files);

// The failure of one copy into the inbox.
struct CopyError {
  std::string source;
  std::string destination;
  std::string error;
};

// The local path a file: URL names (no host or "localhost"); none for any other URL.
std::optional<std::filesystem::path> local_file_path(std::string_view url);

// Copies a regular file into the inbox under its own name, or the first free "{stem} ({n}){ext}".
// The content goes to a hidden name first and is then moved to a name nobody holds, never
// replacing anything. The destination path, or the failure.
std::expected<std::filesystem::path, CopyError> copy_into_inbox(const std::filesystem::path& inbox,
                                                                const std::filesystem::path& source);
void surface_inbox_unavailable(core::AppHandle& app, std::string_view error,
                               const std::vector<std::string>& urls);
void surface_inbox_copy_failure(core::AppHandle& app, const CopyError& failure);
// One open request as a whole: the copies and their failures, then the main window.
void handle_open_request(core::ipc::Context context, const std::vector<std::string>& urls);

// The command take_startup_files.
std::vector<core::ipc::Command> intake_commands();

}  // namespace parloom::lib
