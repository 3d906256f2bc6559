// The engine's MCP server over HTTP, supervised: started at application start when the setting is
// on (after ending any such server left from an earlier run), restarted from the settings page,
// stopped at exit. The server is the engine's own process; Parloom picks the address, hands over
// the access token and keeps the server's last stderr line as its last error.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/process.h"
#include "settings/settings.h"

namespace parloom::mcp_http {

// The engine's MCP-over-HTTP server. Each slot has its own lock, held only while its content is
// read, replaced or taken. `lifecycle` makes a start and a stop each run as a whole, so two
// restarts at once cannot both store a child and orphan one that holds the port.
struct McpHttp {
  // The thread that reads the server's stderr, and word of its end, so a stop can wait for it a
  // bounded time and then let it go.
  struct Watcher {
    std::thread thread;
    std::shared_future<void> done;
  };

  std::mutex lifecycle;
  bool closed = false;  // under `lifecycle`: the application is ending, nothing starts any more

  std::mutex child_mutex;
  std::optional<core::ChildProcess> child;

  std::mutex error_mutex;
  std::optional<std::string> last_error;

  std::mutex watcher_mutex;
  std::optional<Watcher> watcher;
};

inline constexpr std::uint16_t default_port = 8765;
inline constexpr std::string_view loopback = "127.0.0.1";

// Token protection: required by the setting and a token that is not blank.
bool is_protected(const settings::Settings& settings);

// The port to listen on: the setting, 0 meaning the default.
std::uint16_t effective_port(const settings::Settings& settings);

// The address to bind, or the message that says why the server stays on 127.0.0.1.
std::expected<std::string, std::string> resolve_host(const settings::Settings& settings);

// The variables the server gets on top of the engine's: the token and its label when protected.
core::EnvPairs token_env(const settings::Settings& settings);

// Stops our own server, ends stray servers of earlier runs (waiting for that), then starts the
// server and its stderr watcher when the setting is on. Failures become the last error. Nothing
// starts once `stop_for_exit` has run.
void spawn_if_enabled(core::AppHandle& app, const std::shared_ptr<McpHttp>& record);

// Kills the server's process group and reaps it, then waits up to five seconds for the stderr
// watcher. The last error stays.
void stop(McpHttp& record);

// The exit path: no server starts after this, and the running one is stopped.
void stop_for_exit(McpHttp& record);

// Reads the server's stderr line by line until it closes; each line that is not blank becomes
// the last error and goes to Parloom's own stderr. Closes `fd`.
void watch_stderr(McpHttp& record, int fd);

// The address of this machine in its local network (the local end of a UDP socket "connected"
// to a public address; nothing is sent), none on any failure.
std::optional<std::string> lan_address();
using LanProbe = std::function<std::optional<std::string>()>;

struct Status {
  bool enabled = false;
  bool running = false;
  std::string url;
  std::uint16_t port = default_port;
  bool protected_access = false;
  std::string bind_mode;
  std::optional<std::string> bind_error;
};
core::ipc::Value to_json(const Status& status);

// From the settings as saved, not from the running child, so new values show before a restart.
Status mcp_http_status(McpHttp& record, const LanProbe& probe = lan_address);

// mcp_http_status, restart_mcp_http, on `server`.
std::vector<core::ipc::Command> commands(std::shared_ptr<McpHttp> server);

}  // namespace parloom::mcp_http
