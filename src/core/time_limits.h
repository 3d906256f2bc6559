// How long each kind of child run may take before its process group is killed. Every limit of a
// child that could otherwise wait forever lives here, so they are read and changed together.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace parloom::core::limits {

using namespace std::chrono_literals;

// Short programs: a version query, `which`, `npm config`, `date`, scutil and the like.
inline constexpr std::chrono::milliseconds short_run = 10s;
// A local server's health request: curl ends it after 3 s itself; this catches a curl that hangs
// before or after its request.
inline constexpr std::chrono::milliseconds health_request = 10s;
// A download's header request, which follows redirects before the transfer starts.
inline constexpr std::chrono::milliseconds download_probe = 1min;
// Unpacking a downloaded release archive.
inline constexpr std::chrono::milliseconds unpack = 5min;
// The front window's name and title, asked for while a hotkey is held and by the context agent's
// poll.
inline constexpr std::chrono::milliseconds window_topic = 5s;
// The Notes app's folder list, and its export of every note (a permission prompt may wait).
inline constexpr std::chrono::milliseconds notes_folders = 15s;
inline constexpr std::chrono::milliseconds notes_export = 300s;
// One transcription request: curl ends it after 180 s itself; this catches a curl that hangs.
inline constexpr std::chrono::milliseconds transcription_request = 190s;
// The Calendar queries: the event happening now, and the events of the coming week.
inline constexpr std::chrono::milliseconds calendar_now = 12s;
inline constexpr std::chrono::milliseconds calendar_week = 15s;
// File converters (textutil, afconvert, ditto).
inline constexpr std::chrono::milliseconds conversion = 5min;
// A notification banner's runner.
inline constexpr std::chrono::milliseconds banner = 1min;
// A decision written to an engine that does not read its input.
inline constexpr std::chrono::milliseconds decision_write = 30s;
// An engine that closed its output but keeps running, after its input was closed.
inline constexpr std::chrono::milliseconds engine_exit_grace = 10s;

// Engine runs that do the work of a push or a question, from the configured Claude time-out.
inline std::chrono::milliseconds one_shot(std::uint32_t claude_timeout_seconds) {
  return std::max<std::chrono::milliseconds>(15min, std::chrono::seconds(claude_timeout_seconds) + 5min);
}

// The settings page's two checks.
inline std::chrono::milliseconds check(std::uint32_t claude_timeout_seconds) {
  return std::max<std::chrono::milliseconds>(2min, std::chrono::seconds(claude_timeout_seconds) + 1min);
}

}  // namespace parloom::core::limits
