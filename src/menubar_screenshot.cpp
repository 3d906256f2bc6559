#include <cstring>
#include <system_error>
#include <thread>

#include "capture.h"
#include "core/temp_dir.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "menubar.h"
#include "notify.h"

namespace parloom::menubar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view fallback_label = "Ausschnitt";

// The local time as `date` prints it, e.g. "2026-03-02 09.05.03"; the fallback when it cannot.
std::string capture_label() {
  const auto result = core::run({.argv = {core::tool_path("date"), "+%Y-%m-%d %H.%M.%S"},
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::short_run});
  if (!result || result->timed_out) return std::string(fallback_label);
  const std::string label(core::utf8::trim(core::utf8::lossy(result->out)));
  return label.empty() ? std::string(fallback_label) : label;
}

// Free means nothing at all is there: not a file, not a folder, not even a dangling link. A name
// that cannot be looked at counts as free; the capture program then reports why.
bool name_is_free(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type == fs::file_type::not_found || type == fs::file_type::none;
}

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

fs::path capture_path(const fs::path& dir, std::string_view label) {
  const std::string stem = "Screenshot " + std::string(label);
  fs::path path = dir / (stem + ".png");
  for (int n = 2; !name_is_free(path); ++n) {
    path = dir / (stem + " (" + std::to_string(n) + ").png");
  }
  return path;
}

std::string capture_error_message(const std::expected<core::RunResult, core::SpawnError>& result) {
  if (!result) return std::strerror(result.error().error_number);
  return std::string(core::utf8::trim(core::utf8::lossy(result->err)));
}

void capture_screen_region(core::ipc::Context context) {
  // The name is taken before the capture and only a new regular file counts afterwards, so a
  // cancelled capture never picks up an older file and two captures never share one.
  const fs::path path = capture_path(core::temp_dir(), capture_label());
  // Interactive: the user takes as long as they like, so there is no time limit.
  const auto result = core::run({.argv = {core::tool_path("/usr/sbin/screencapture"), "-i", path.string()}});
  if (is_regular_file_itself(path)) {
    capture::hand_over_files(context, {core::utf8::lossy(path.string())});
    return;
  }
  const std::string message = capture_error_message(result);
  if (!message.empty()) {
    notify::notify(context.app, "Parloom", "Bildschirmaufnahme fehlgeschlagen: " + message, true);
  }
}

void capture_screenshot(core::ipc::Context context) {
  try {
    std::thread([context] { capture_screen_region(context); }).detach();
  } catch (const std::system_error&) {
    notify::notify(context.app, "Parloom", "Bildschirmaufnahme fehlgeschlagen: kein Thread verfügbar",
                   true);
  }
}

}  // namespace parloom::menubar
