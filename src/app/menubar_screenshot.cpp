#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/lib.h"
#include "app/menubar.h"
#include "capture/capture.h"
#include "core/files.h"
#include "core/notify.h"
#include "core/temp_dir.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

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

// The size of the regular file at `path` itself (a link is not followed); none for anything else.
std::optional<off_t> own_file_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_size;
}

// The capture program writes over the empty file reserved for it; a cancel leaves it empty.
bool holds_a_picture(const fs::path& path) { return own_file_size(path).value_or(0) > 0; }

}  // namespace

std::expected<fs::path, std::string> reserve_capture_path(const fs::path& dir, std::string_view label) {
  const std::string stem = "Screenshot " + std::string(label);
  // Created new or not at all: anything at a name, even a dangling link, passes it on.
  return core::create_new_file(
      dir, [&](int n) { return n == 1 ? stem + ".png" : stem + " (" + std::to_string(n) + ").png"; }, "", 0600);
}

std::string capture_error_message(const std::expected<core::RunResult, core::SpawnError>& result) {
  if (!result) return std::strerror(result.error().error_number);
  return std::string(core::utf8::trim(core::utf8::lossy(result->err)));
}

void capture_screen_region(core::ipc::Context context) {
  const auto report = [&context](const std::string& message) {
    notify::notify(context.app, "Parloom", "Bildschirmaufnahme fehlgeschlagen: " + message, true);
  };
  // The name is reserved before the capture, so a capture started in the same second takes the
  // next one, and a cancelled capture never picks up an older file.
  const auto path = reserve_capture_path(core::temp_dir(), capture_label());
  if (!path) {
    report(path.error());
    return;
  }
  // Interactive: the user takes as long as they like, so there is no time limit.
  const auto result = core::run({.argv = {core::tool_path("/usr/sbin/screencapture"), "-i", path->string()}});
  if (holds_a_picture(*path)) {
    capture::hand_over_files(lib::intake(context), {core::utf8::lossy(path->string())});
    return;
  }
  core::release_reservation(*path);
  if (const std::string message = capture_error_message(result); !message.empty()) report(message);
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
