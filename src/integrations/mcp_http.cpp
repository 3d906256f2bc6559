/*
 * Runs the engine as a child process that serves MCP over HTTP, and describes its state for the
 * settings page. A start stops the previous child, ends leftovers, loads the settings, works out
 * address and token, spawns the child and gives its stderr to a watcher thread, whose lines become
 * the last error. Start and exit hold `lifecycle` from beginning to end, and `stop` relies on its
 * callers here for that. Status takes only the short locks of the child and error slots, so it can
 * answer while a restart is under way.
 */
#include "integrations/mcp_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/process.h"
#include "core/process_identity.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::mcp_http {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view token_variable = "PARLOOM_MCP_HTTP_TOKEN";
constexpr std::string_view label_variable = "PARLOOM_MCP_HTTP_TOKEN_LABEL";
// Servers left by an earlier run of the application have this on their command line.
constexpr std::string_view stray_pattern = "ferry_dock.py --mcp-serve-http";
constexpr auto watcher_patience = 5s;
// Any stable public IPv4 address; the probe only asks the routing table, nothing is sent.
constexpr const char* probe_target = "9.9.9.9";

std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

void set_last_error(McpHttp& record, std::optional<std::string> error) {
  std::lock_guard lock(record.error_mutex);
  record.last_error = std::move(error);
}

// inet_pton takes only the full dotted form with four decimal parts, so "127.1" and host names are
// turned down.
bool is_ipv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Whatever pkill found or not, the start goes on.
void end_stray_servers() { core::end_processes_matching(std::string(stray_pattern)); }

// The thread holds its own shared_ptr, so the record outlives a watcher that has been detached and
// still writes errors into it.
void start_watcher(const std::shared_ptr<McpHttp>& record, int fd) {
  std::promise<void> ended;
  // The future must be taken before the promise moves into the thread below.
  McpHttp::Watcher watcher{.thread = {}, .done = ended.get_future().share()};
  watcher.thread = std::thread([record, fd, ended = std::move(ended)]() mutable {
    watch_stderr(*record, fd);
    // Set only after watch_stderr has returned and closed the descriptor; `stop` waits for this
    // because a std::thread has no join with a time limit.
    ended.set_value();
  });
  std::optional<McpHttp::Watcher> older;
  {
    std::lock_guard lock(record->watcher_mutex);
    older = std::exchange(record->watcher, std::move(watcher));
  }
  // Destroying a joinable std::thread ends the whole program, so a watcher still in the slot is
  // detached before `older` goes out of scope.
  if (older && older->thread.joinable()) older->thread.detach();
}

std::string status_host(const settings::Settings& settings, const LanProbe& probe) {
  std::string host = resolve_host(settings).value_or(std::string(loopback));
  if (host == "0.0.0.0") {
    if (auto address = probe ? probe() : std::nullopt) host = std::move(*address);
  }
  return host;
}

}  // namespace

// A token of blanks counts as none. token_env trims in the same way, so a protected server always
// gets a token with content.
bool is_protected(const settings::Settings& settings) {
  return settings.mcp_http_auth_enabled && !core::utf8::trim(settings.mcp_http_token).empty();
}

std::uint16_t effective_port(const settings::Settings& settings) {
  return settings.mcp_http_port == 0 ? default_port : settings.mcp_http_port;
}

// Any mode other than "all" and "custom" means loopback without an error. Protection is checked
// before the address, so "custom" without a token reports the missing protection even if the
// address is malformed too.
std::expected<std::string, std::string> resolve_host(const settings::Settings& settings) {
  const std::string& mode = settings.mcp_http_bind_mode;
  if (mode != "all" && mode != "custom") return std::string(loopback);
  if (!is_protected(settings)) {
    return std::unexpected(
        std::string("Netzwerkfreigabe erfordert aktiven Token-Schutz -- Server bleibt auf 127.0.0.1."));
  }
  if (mode == "all") return std::string("0.0.0.0");
  const std::string address = trimmed(settings.mcp_http_bind_address);
  if (address.empty()) {
    return std::unexpected(std::string("Keine IP-Adresse eingetragen -- Server bleibt auf 127.0.0.1."));
  }
  if (is_ipv4(address)) return address;
  // Recognised only to give IPv6 a message of its own; the result is an error either way.
  if (is_ipv6(address)) {
    return std::unexpected("IPv6-Adresse „" + address +
                           "“ wird nicht unterstuetzt (nur IPv4) -- Server bleibt auf 127.0.0.1.");
  }
  return std::unexpected("Ungueltige IP-Adresse „" + address + "“ -- Server bleibt auf 127.0.0.1.");
}

core::EnvPairs token_env(const settings::Settings& settings) {
  // An empty value removes the variable: an unprotected server never inherits a token from the
  // environment Parloom itself was started with.
  core::EnvPairs pairs{{std::string(token_variable), ""}, {std::string(label_variable), ""}};
  if (!is_protected(settings)) return pairs;
  pairs[0].second = trimmed(settings.mcp_http_token);
  pairs[1].second = trimmed(settings.mcp_http_token_label);
  return pairs;
}

void spawn_if_enabled(core::AppHandle& app, const std::shared_ptr<McpHttp>& record) {
  std::lock_guard whole(record->lifecycle);
  if (record->closed) return;
  // Comes before the settings are looked at, so a restart with the setting switched off ends the
  // running server. It also frees the port before the new child wants it.
  stop(*record);
  end_stray_servers();
  const settings::Settings current = settings::load();
  if (!current.mcp_http_enabled) {
    set_last_error(*record, std::nullopt);
    return;
  }
  const auto resolved = resolve_host(current);
  // A refused address does not prevent the start: the server runs on loopback and the reason
  // stands as the last error until a stderr line or a failed start replaces it.
  const std::string host = resolved.value_or(std::string(loopback));
  set_last_error(*record, resolved ? std::nullopt : std::optional<std::string>(resolved.error()));

  const auto refused = [&](std::string_view reason) {
    const std::string error = "MCP-HTTP-Server nicht startbar: " + std::string(reason);
    std::fprintf(stderr, "%s\n", error.c_str());
    set_last_error(*record, error);
  };
  const auto env = settings::env_for_gbrain(current, current.default_gbrain);
  if (!env) return refused(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.insert(launch.argv.end(), {"--mcp-serve-http", "--host", host, "--port",
                                         std::to_string(effective_port(current))});
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::null;
  // The only stream kept, since the watcher drains it; a piped stdout would need a reader as well.
  launch.stderr_stream = core::Stream::pipe;
  settings::apply_run_env(launch, *env);
  // Applied after the run environment, so that these pairs decide what the two token variables
  // hold.
  core::apply_env(*launch.environment, token_env(current));
  // The server answers for Parloom: it must not listen on with Parloom gone.
  launch.ends_with_parloom = true;

  auto child = core::ChildProcess::spawn(launch);
  if (!child) return refused(std::strerror(child.error().error_number));
  core::OutputPipes pipes = child->take_output_pipes();
  // The watcher closes the descriptor it reads, so it gets a duplicate of its own, independent of
  // `pipes`. Close-on-exec keeps the duplicate out of programs started later.
  const int err_fd = ::fcntl(pipes.err(), F_DUPFD_CLOEXEC, 0);
  if (err_fd >= 0) start_watcher(record, err_fd);
  std::lock_guard lock(record->child_mutex);
  record->child = std::move(*child);
}

// Takes each slot's content out under its lock and does the slow waiting outside, so a status
// request is not held up. The child goes first: its death closes the write end of the pipe, and
// that lets the watcher finish.
void stop(McpHttp& record) {
  std::optional<core::ChildProcess> child;
  {
    std::lock_guard lock(record.child_mutex);
    child = std::exchange(record.child, std::nullopt);
  }
  if (child) {
    child->kill_group();
    child->wait();
  }
  std::optional<McpHttp::Watcher> watcher;
  {
    std::lock_guard lock(record.watcher_mutex);
    watcher = std::exchange(record.watcher, std::nullopt);
  }
  if (!watcher || !watcher->thread.joinable()) return;
  // A grandchild that kept the pipe open outside the group would hold the watcher forever.
  if (watcher->done.wait_for(watcher_patience) == std::future_status::ready) {
    watcher->thread.join();
  } else {
    watcher->thread.detach();
  }
}

void stop_for_exit(McpHttp& record) {
  std::lock_guard whole(record.lifecycle);
  // Set under `lifecycle`: a start already running finishes first and its child is stopped here,
  // while a later start sees the flag and returns.
  record.closed = true;
  stop(record);
}

void watch_stderr(McpHttp& record, int fd) {
  const auto report = [&record](std::string_view line) {
    const std::string text = trimmed(core::utf8::lossy(line));
    // A blank line leaves the earlier error standing.
    if (text.empty()) return true;
    set_last_error(record, text);
    std::fprintf(stderr, "MCP-HTTP: %s\n", text.c_str());
    return true;
  };
  // The server must never wait on a full pipe: past an overlong line the reading goes on, its
  // rest read as lines of their own.
  while (core::read_lines(fd, report) == core::LinesEnd::too_long) {
  }
  ::close(fd);
}

std::optional<std::string> lan_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  char text[INET_ADDRSTRLEN] = {};
  // Each step needs the one before, and any failure leaves `found` empty. Connecting a UDP socket
  // sends no packet but makes the kernel choose a route, and getsockname then reads the local
  // address of that route.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, probe_target, &target.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
    found = text;
  }
  ::close(fd);
  return found;
}

core::ipc::Value to_json(const Status& status) {
  core::ipc::Value value;
  value["enabled"] = status.enabled;
  value["running"] = status.running;
  value["url"] = status.url;
  value["port"] = status.port;
  value["protected"] = status.protected_access;
  value["bind_mode"] = status.bind_mode;
  // The key is present in either case, with null for no error.
  value["bind_error"] = status.bind_error ? core::ipc::Value(*status.bind_error) : core::ipc::Value(nullptr);
  return value;
}

Status mcp_http_status(McpHttp& record, const LanProbe& probe) {
  const settings::Settings current = settings::load();
  Status status;
  status.enabled = current.mcp_http_enabled;
  status.port = effective_port(current);
  status.protected_access = is_protected(current);
  status.bind_mode = current.mcp_http_bind_mode;
  std::optional<std::string> ended_for;
  {
    std::lock_guard lock(record.child_mutex);
    // A child that has ended counts as not running but stays in its slot, so the reason it ended
    // can still be read on later calls.
    status.running = record.child && !record.child->try_wait();
    if (record.child) ended_for = record.child->ended_for();
  }
  {
    std::lock_guard lock(record.error_mutex);
    // A server the runner ended (another program took a port of ours it was sent to) says why.
    status.bind_error = ended_for ? ended_for : record.last_error;
  }
  status.url = "http://" + status_host(current, probe) + ":" + std::to_string(status.port) + "/mcp";
  return status;
}

std::vector<core::ipc::Command> commands(std::shared_ptr<McpHttp> server) {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Both load the settings (which may probe the runtime) and the restart waits for pkill.
  return {
      {"mcp_http_status", Mode::sync, true,
       [server](const Args&, Context&) { return to_json(mcp_http_status(*server)); }},
      {"restart_mcp_http", Mode::sync, true,
       [server](const Args&, Context& context) {
         spawn_if_enabled(context.app, server);
         return to_json(mcp_http_status(*server));
       }},
  };
}

}  // namespace parloom::mcp_http
