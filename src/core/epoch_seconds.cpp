/*
 * Keeps moments in marker files as decimal seconds, and remembers in state shared by the whole
 * process what could not be written. Writes go through write_epoch_marker_file, which notes
 * success or failure; write_epoch_marker also keeps the moment when that fails, and
 * read_epoch_marker weighs it against the disk. One mutex guards the shared state, and the marker
 * files are read and written outside it.
 */
#include "core/epoch_seconds.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <limits>
#include <string>

#include "core/files.h"
#include "core/utf8.h"

namespace parloom::core {

std::int64_t now_epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::optional<std::int64_t> parse_epoch_seconds(std::string_view text) {
  std::string_view number = utf8::trim(text);
  const bool negative = number.starts_with('-');
  // from_chars takes a minus but no plus, so the sign is set aside here and only a minus is put
  // back.
  if (negative || number.starts_with('+')) number.remove_prefix(1);
  // Without the digit test "+-5" would lose its plus and be read as -5.
  if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read with its sign, so the most negative value is in range.
  const std::string signed_text = (negative ? "-" : "") + std::string(number);
  std::int64_t value = 0;
  const char* end = signed_text.data() + signed_text.size();
  const auto [at, error] = std::from_chars(signed_text.data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

namespace {

// The markers of this process that could not be written: their moments, and which failures were
// logged.
struct Unwritten {
  std::mutex lock;
  std::map<std::filesystem::path, std::int64_t> moments;
  std::set<std::filesystem::path> logged;
};

Unwritten& unwritten() {
  static Unwritten state;
  return state;
}

}  // namespace

bool marker_write_failed(const std::filesystem::path& path, std::string_view error) {
  auto& state = unwritten();
  std::lock_guard guard(state.lock);
  // insert tells whether the path is new to the set; if it is not, this run of failures has been
  // logged already.
  if (!state.logged.insert(path).second) return false;
  std::fprintf(stderr, "parloom: schedule marker %s not written: %.*s\n", path.c_str(),
               static_cast<int>(error.size()), error.data());
  return true;
}

void marker_written(const std::filesystem::path& path) {
  auto& state = unwritten();
  std::lock_guard guard(state.lock);
  // The file now holds the newest word, even if it is an earlier moment; a kept one left here
  // would go on outweighing it in read_epoch_marker.
  state.moments.erase(path);
  state.logged.erase(path);
}

std::optional<std::int64_t> read_epoch_marker(const std::filesystem::path& path) {
  std::string content;
  std::optional<std::int64_t> stored;
  if (read_file(path, content) == ReadOutcome::ok) stored = parse_epoch_seconds(content);
  auto& state = unwritten();
  std::lock_guard guard(state.lock);
  const auto kept = state.moments.find(path);
  if (kept == state.moments.end()) return stored;
  // With 100 on disk and 200 kept the answer is 200; without a readable number on disk the kept
  // moment stands alone.
  return stored ? std::max(*stored, kept->second) : kept->second;
}

std::expected<void, std::string> write_epoch_marker_file(const std::filesystem::path& path, std::int64_t seconds) {
  auto written = write_data_file(path, std::to_string(seconds));
  if (written) {
    marker_written(path);
  } else {
    marker_write_failed(path, written.error());
  }
  return written;
}

std::expected<void, std::string> write_epoch_marker(const std::filesystem::path& path, std::int64_t seconds) {
  auto written = write_epoch_marker_file(path, seconds);
  if (!written) {
    auto& state = unwritten();
    // Locked only now: marker_write_failed takes the same mutex, which cannot be locked twice by
    // one thread.
    std::lock_guard guard(state.lock);
    state.moments[path] = seconds;
  }
  return written;
}

std::int64_t seconds_since(std::int64_t now, std::int64_t then) {
  std::int64_t difference = 0;
  // With `now` 5 and `then` the lowest 64-bit value the true difference is too large, and the
  // result is the highest value.
  if (!__builtin_sub_overflow(now, then, &difference)) return difference;
  // Only a far past or a far future overflows; the sign of `then` tells which.
  return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace parloom::core
