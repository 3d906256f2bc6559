#include "settings/model_ports.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/port_holder.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::model_ports {
namespace {

std::filesystem::path record_path(std::uint16_t port) { return folder() / ("server-" + std::to_string(port) + ".json"); }

// One field of what the system says about a running process (its start time, its command
// line); none when it does not run.
std::optional<std::string> process_field(pid_t pid, const char* field) {
  if (pid <= 0) return std::nullopt;
  const auto result = core::run({.argv = {core::tool_path("ps"), "-ww", "-o", field, "-p", std::to_string(pid)},
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::short_run});
  if (!result || !result->success()) return std::nullopt;
  std::string value(core::utf8::trim(core::utf8::lossy(result->out)));
  if (value.empty()) return std::nullopt;
  return value;
}

// A process's start time, which tells it apart from a later one that got the same pid. The
// command line is not part of it: a script's interpreter replaces its launcher after the start.
std::optional<std::string> process_start(pid_t pid) { return process_field(pid, "lstart="); }

}  // namespace

std::filesystem::path folder() { return paths::dir(paths::DirKind::Data) / "llama"; }

std::filesystem::path server_program() { return folder() / "bin" / "llama-server"; }

std::string health_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; }

std::string api_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

std::uint32_t http_code(const std::string& url) {
  const auto result =
      core::run({.argv = {core::tool_path("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3", url},
                 .stderr_stream = core::Stream::null},
                {.time_limit = core::limits::health_request});
  if (!result || result->timed_out) return 0;
  return core::parse_unsigned<std::uint32_t>(core::utf8::trim(core::utf8::lossy(result->out))).value_or(0);
}

std::expected<void, std::string> remember(std::uint16_t port, pid_t pid) {
  const auto started = process_start(pid);
  // A server that is gone already cannot be told apart from a later process of its pid.
  if (!started) return std::unexpected(std::string(std::strerror(ESRCH)));
  return core::write_file_atomically(record_path(port), nlohmann::json{{"pid", pid}, {"started", *started}}.dump(),
                                     0600);
}

void forget(std::uint16_t port, pid_t pid) {
  const auto record = core::read_json_object(record_path(port));
  if (!record || record->value("pid", -1) != pid) return;
  std::error_code ec;
  std::filesystem::remove(record_path(port), ec);
}

std::optional<pid_t> recorded(std::uint16_t port) {
  const auto record = core::read_json_object(record_path(port));
  if (!record || !record->contains("pid") || !(*record)["pid"].is_number_integer() || !record->contains("started") ||
      !(*record)["started"].is_string()) {
    return std::nullopt;
  }
  const auto pid = (*record)["pid"].get<pid_t>();
  const auto started = process_start(pid);
  if (!started || *started != (*record)["started"].get<std::string>()) return std::nullopt;
  const auto command = process_field(pid, "args=");
  if (!command || command->find(server_program().string() + " -m ") == std::string::npos) return std::nullopt;
  return pid;
}

Use use_of(std::uint16_t port) {
  // Nobody listening needs no record looked up.
  if (core::port_holder(port, 0) == core::PortHolder::nobody) return Use::free;
  const auto server = recorded(port);
  switch (core::port_holder(port, server.value_or(0))) {
    case core::PortHolder::nobody:
      return Use::free;
    case core::PortHolder::process:
      return Use::ours;
    case core::PortHolder::other:
      return Use::taken;
    case core::PortHolder::unknown:
      break;
  }
  if (http_code(health_url(port)) == 0) return Use::free;
  return server ? Use::ours : Use::taken;
}

std::string taken_text(std::uint16_t port) {
  return "Port " + std::to_string(port) + " ist von einem anderen Programm belegt";
}

}  // namespace parloom::model_ports
