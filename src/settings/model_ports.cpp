#include "settings/model_ports.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/port_holder.h"
#include "core/process.h"
#include "core/process_identity.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::model_ports {
namespace {

std::filesystem::path record_path(std::uint16_t port) { return folder() / ("server-" + std::to_string(port) + ".json"); }

// A server's start, by which the record tells it apart from a later process that got its pid, as
// the record keeps it.
std::optional<std::string> start_of(pid_t pid) {
  const auto started = core::process_start(pid);
  if (!started) return std::nullopt;
  return std::to_string(*started);
}

// Records of earlier versions keep the start as ps printed it, in the user's language
// ("Fri Dec 18 06:49:22 2026"): the names of the day and month vary, but the day of the month, the
// time of day and the year are digits in every language, and each must be the process's own.
bool printed_start_is(const std::string& printed, pid_t pid) {
  const auto started = core::process_started_at(pid);
  if (!started) return false;
  const std::time_t seconds = static_cast<std::time_t>(*started);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  std::vector<std::string> words;
  std::istringstream split(printed);
  for (std::string word; split >> word;) words.push_back(word);
  char time_of_day[16];
  std::strftime(time_of_day, sizeof time_of_day, "%H:%M:%S", &local);
  const auto has = [&](const std::string& word) { return std::ranges::find(words, word) != words.end(); };
  char day[4];
  std::strftime(day, sizeof day, "%d", &local);
  const bool has_day = has(day) || has(std::to_string(local.tm_mday));
  return has(time_of_day) && has_day && has(std::to_string(local.tm_year + 1900));
}

bool start_matches(const std::string& kept, pid_t pid) {
  const bool earlier_version =
      !kept.empty() && !std::ranges::all_of(kept, [](unsigned char c) { return std::isdigit(c) != 0; });
  if (earlier_version) return printed_start_is(kept, pid);
  const auto started = start_of(pid);
  return started && *started == kept;
}

// Whether the process runs the server program on a model: "{program} -m" among its arguments, where
// a script's interpreter may stand before them.
bool runs_server_program(pid_t pid) {
  const auto arguments = core::process_arguments(pid);
  if (!arguments) return false;
  const std::string program = server_program().string();
  for (std::size_t i = 0; i + 1 < arguments->size(); ++i) {
    if ((*arguments)[i] == program && (*arguments)[i + 1] == "-m") return true;
  }
  return false;
}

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
  const auto started = start_of(pid);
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
  if (!start_matches((*record)["started"].get<std::string>(), pid) || !runs_server_program(pid)) return std::nullopt;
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

std::optional<std::string> first_taken(const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t port : ports) {
    if (use_of(port) == Use::taken) return taken_text(port);
  }
  return std::nullopt;
}

}  // namespace parloom::model_ports
