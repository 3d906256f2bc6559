#include "history.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_text.h"
#include "paths.h"

namespace parloom::history {
namespace {

namespace fs = std::filesystem;

// Serialises every write of history.jsonl in this process: appends, the rewrite of a delete and
// the one-time copy of the earlier history.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

fs::path plain_history_path() { return paths::dir(paths::DirKind::Data) / "history.jsonl"; }

void create_data_dir() {
  std::error_code ignored;
  fs::create_directories(paths::dir(paths::DirKind::Data), ignored);
}

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Holding the history lock. The copy keeps the earlier file's permissions, as a file copy does.
void copy_legacy_history_if_missing(const fs::path& target) {
  if (entry_exists(target)) return;
  const fs::path legacy = legacy_history_path();
  std::string content;
  if (core::read_file(legacy, content) != core::ReadOutcome::ok) return;
  struct stat st {};
  const mode_t mode = ::stat(legacy.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  create_data_dir();
  static_cast<void>(core::write_file_atomically(target, content, mode));
}

std::string status_of(const json& event) {
  const auto it = event.find("event");
  if (it != event.end() && it->is_string()) {
    if (*it == "pushed") return "ok";
    if (*it == "failed") return "failed";
  }
  return "skipped";
}

json value_or(const json& event, std::string_view key, json fallback) {
  const auto it = event.find(key);
  return it == event.end() ? std::move(fallback) : *it;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A line as a record: none when it is not valid UTF-8 or not JSON.
std::optional<json> parse_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto parsed = core::parse_json_text(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool has_value(const json& record, std::string_view key) {
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

json list_form(json record, std::uint64_t id) {
  record["has_content"] = has_value(record, "content");
  record["has_retry"] = has_value(record, "retry");
  record.erase("content");
  record.erase("retry");
  record["id"] = id;
  return record;
}

bool is_deleted(const json& record) {
  const auto it = record.find("deleted");
  return it != record.end() && *it == true;
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// Opens the history for appending; the record goes on a line of its own even after a torn last
// line, so it is never glued to the broken one.
std::expected<void, int> append_line(const fs::path& path, std::string line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  }
  const bool written = core::write_all(fd, line);
  const int error = errno;
  ::close(fd);
  if (!written) return std::unexpected(error);
  return {};
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::size_t size = 0;
  for (const auto line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto line : lines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

fs::path legacy_history_path() {
  return paths::dir(paths::DirKind::Data).parent_path() / "de.halvard.ferrydock/history.jsonl";
}

fs::path history_path() {
  const fs::path path = plain_history_path();
  if (entry_exists(path)) return path;
  std::lock_guard lock(history_lock());
  copy_legacy_history_if_missing(path);
  return path;
}

std::vector<std::string_view> split_lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

json field(const json& event, const json* preview, std::string_view key) {
  if (const auto it = event.find(key); it != event.end() && !it->is_null()) return *it;
  if (preview != nullptr && preview->is_object()) {
    if (const auto it = preview->find(key); it != preview->end()) return *it;
  }
  return nullptr;
}

json make_record(const json& event, const json* preview, std::string_view gbrain,
                 std::uint64_t ts_ms) {
  json record = json::object();
  record["aborted"] = value_or(event, "aborted", false);
  record["error"] = value_or(event, "error", nullptr);
  record["file"] = value_or(event, "file", nullptr);
  record["retry"] = value_or(event, "retry", nullptr);
  for (const char* key : {"chars", "content", "method", "name", "slug"}) {
    record[key] = field(event, preview, key);
  }
  record["gbrain"] = std::string(gbrain);
  record["status"] = status_of(event);
  record["ts"] = ts_ms;
  return record;
}

void append(const json& event, const json* preview, std::string_view gbrain) {
  const json empty = json::object();
  const json& source = event.is_object() ? event : empty;
  const std::string line = core::to_json_text(make_record(source, preview, gbrain, now_ms())) + "\n";
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  create_data_dir();
  static_cast<void>(append_line(path, line));
}

std::vector<json> get_history() {
  std::string bytes;
  if (core::read_file(history_path(), bytes) != core::ReadOutcome::ok) return {};
  const auto lines = split_lines(bytes);
  std::vector<json> records;
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto record = parse_line(lines[i]);
    if (!record || !record->is_object() || is_deleted(*record)) continue;
    records.push_back(list_form(std::move(*record), i));
  }
  return records;
}

std::optional<json> get_history_entry(std::uint64_t id) {
  std::string bytes;
  if (core::read_file(history_path(), bytes) != core::ReadOutcome::ok) return std::nullopt;
  const auto lines = split_lines(bytes);
  if (id >= lines.size()) return std::nullopt;
  auto record = parse_line(lines[id]);
  if (record && record->is_object()) (*record)["id"] = id;
  return record;
}

std::expected<void, std::string> delete_history_entry(std::uint64_t id) {
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  std::string bytes;
  switch (core::read_file(path, bytes)) {
    case core::ReadOutcome::ok:
      break;
    case core::ReadOutcome::missing:
      return std::unexpected(system_text(ENOENT));
    case core::ReadOutcome::unreadable:
      return std::unexpected(system_text(errno != 0 ? errno : EIO));
  }
  auto lines = split_lines(bytes);
  if (id >= lines.size()) return std::unexpected("Verlaufseintrag nicht gefunden");
  auto parsed = core::parse_json_text(lines[id]);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("Verlaufseintrag ist kein Objekt");
  (*parsed)["deleted"] = true;
  const std::string replacement = core::to_json_text(*parsed);
  lines[id] = replacement;
  struct stat st {};
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return core::write_file_atomically(path, join_lines(lines), mode);
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // A long history takes a while to read and a delete rewrites the whole file, so both answer
  // from a worker; a single entry is one read.
  return {
      {"get_history", Mode::sync, true,
       [](const Args&, Context&) -> Answer {
         core::ipc::Value list = core::ipc::Value::array();
         for (auto& record : get_history()) list.push_back(core::ipc::Value(std::move(record)));
         return list;
       }},
      {"get_history_entry", Mode::sync, false,
       [](const Args& args, Context&) -> Answer {
         const auto entry = get_history_entry(args.required<std::uint64_t>("id"));
         if (!entry) return nullptr;
         return core::ipc::Value(*entry);
       }},
      {"delete_history_entry", Mode::sync, true,
       [](const Args& args, Context&) {
         return core::ipc::answer_from(delete_history_entry(args.required<std::uint64_t>("id")));
       }},
  };
}

}  // namespace parloom::history
