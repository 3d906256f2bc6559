#include "core/notify.h"

#include <chrono>
#include <string>

#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"

namespace parloom::notify {

std::string script_text(bool sound) {
  std::string line2 = "display notification (item 2 of argv) with title (item 1 of argv)";
  if (sound) line2 += " sound name \"Glass\"";
  return "on run argv\n" + line2 + "\nend run";
}

void notify(const core::AppHandle&, std::string_view title, std::string_view body, bool sound) {
  notify(title, body, sound);
}

void notify(std::string_view title, std::string_view body, bool sound) {
  // "--" ends osascript's options: a title such as "-e …" is the script's text, not a statement.
  const core::ProcessSpec launch{
      .argv = {core::tool_path("osascript"), "-e", script_text(sound), "--", std::string(title),
               std::string(body)},
      .stdin_stream = core::Stream::null,
      .stdout_stream = core::Stream::null,
      .stderr_stream = core::Stream::null};
  // A banner takes a second or two at most; a runner that hangs is ended after a minute.
  static_cast<void>(core::spawn_detached(launch, core::limits::banner));
}

}  // namespace parloom::notify
