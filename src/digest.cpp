/*
 * Runs the engine once, reads its whole output as JSON and counts the entries of one array. Each
 * failed step gives none, so a zero means an empty list and not a failed run.
 */
#include "digest.h"

#include "core/json_text.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "pipeline.h"
#include "settings.h"

namespace parloom::digest {

std::optional<std::size_t> contradictions_count(const core::AppHandle& app) {
  const settings::Settings current = settings::load();
  core::ProcessSpec launch = pipeline::engine_command(app);
  launch.argv.emplace_back("--contradictions");
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;
  core::apply_env(*launch.environment, settings::env_for_gbrain(current, current.default_gbrain));
  const auto result =
      core::run(std::move(launch), {.time_limit = core::limits::one_shot(current.claude_timeout)});
  if (!result || !result->success()) return std::nullopt;
  // Repaired first, as trimming stops at malformed bytes. The trimmed view points into a temporary
  // string that lasts only until this statement ends.
  const auto parsed = core::parse_json_text(core::utf8::trim(core::utf8::lossy(result->out)));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("contradictions");
  if (it == parsed->end() || !it->is_array()) return std::nullopt;
  return it->size();
}

}  // namespace parloom::digest
