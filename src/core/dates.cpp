/*
 * Runs the system's date program as a child process and hands back its output as text; date_field
 * only adds the "+" that marks a format and leaves the rest to date_field_with.
 */
#include "core/dates.h"

#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace parloom::core {

std::optional<std::string> date_field_with(const std::vector<std::string>& arguments) {
  ProcessSpec launch{.argv = {tool_path("/bin/date")}, .stdout_stream = Stream::pipe, .stderr_stream = Stream::null};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  const auto result = run(std::move(launch), {.time_limit = limits::short_run});
  if (!result || !result->success()) return std::nullopt;
  // The trim takes off the line feed that date prints after its answer.
  return std::string(utf8::trim(utf8::lossy(result->out)));
}

std::optional<std::string> date_field(std::string_view format) { return date_field_with({"+" + std::string(format)}); }

}  // namespace parloom::core
