/*
 * Works out where the local search servers' files and health addresses lie, and reports their
 * state on request. The command's handler calls status(), which looks for the three files and then
 * has curl ask each server in turn. No state is kept here between calls, so each answer is
 * measured anew.
 */
#include "llama.h"

#include <charconv>

#include "core/files.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "paths.h"

namespace parloom::llama {
namespace {

// An unsigned decimal number with an optional leading "+" and nothing else.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  // from_chars accepts no plus sign itself; just one is dropped, so "++5" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // Stopping before the end refuses "200x"; 4294967296 is refused as out of range.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path bin_dir() { return paths::dir(paths::DirKind::Data) / "llama" / "bin"; }

std::filesystem::path server_bin() { return bin_dir() / "llama-server"; }

// `name` must be relative: operator/ lets an absolute one replace the whole path.
std::filesystem::path model_path(std::string_view name) {
  return paths::dir(paths::DirKind::Data) / "llama" / "models" / name;
}

std::string health_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/health";
}

std::uint32_t http_code(const std::string& url) {
  // The body is discarded, so the output holds just the status code.
  const auto result =
      core::run({.argv = {core::tool_path("curl"), "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "3", url},
                 .stderr_stream = core::Stream::null},
                {.time_limit = core::limits::health_request});
  if (!result || result->timed_out) return 0;
  // Without a connection curl prints 000, which parses to 0.
  return parse_unsigned(core::utf8::trim(core::utf8::lossy(result->out))).value_or(0);
}

LocalSearchStatus status() {
  // The requests run one after another, so two silent servers take about 3 + 3 = 6 seconds.
  return {.binary = core::is_file(server_bin()),
          .embed_model = core::is_file(model_path(embed_model_file)),
          .rerank_model = core::is_file(model_path(rerank_model_file)),
          .embed_running = http_code(health_url(embed_port)) == 200,
          .rerank_running = http_code(health_url(rerank_port)) == 200};
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Each health request may take curl's full 3 seconds, so the answer comes from a worker.
  return {
      {"local_search_status", Mode::sync, true,
       [](const Args&, Context&) -> core::ipc::Answer { return core::codec::encode(status()); }},
  };
}

}  // namespace parloom::llama
