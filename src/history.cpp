#include "history.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_skim.h"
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

template <class Json>
bool is_deleted(const Json& record) {
  const auto it = record.find("deleted");
  return it != record.end() && *it == true;
}

// The list form of a record parsed in full; none for what is no listed record.
std::optional<ListRecord> list_form_parsed(std::string_view line, std::uint64_t id) {
  auto parsed = parse_line(line);
  if (!parsed || !parsed->is_object() || is_deleted(*parsed)) return std::nullopt;
  json& record = *parsed;
  const bool content = has_value(record, "content");
  const bool retry = has_value(record, "retry");
  record.erase("content");
  record.erase("retry");
  ListRecord listed(record);
  listed["has_content"] = content;
  listed["has_retry"] = retry;
  listed["id"] = id;
  return listed;
}

// A member's value from its raw text, as the parser would read it. Plain strings, integers and
// the literals are taken directly; anything else goes through the parser.
std::optional<ListRecord> value_of(std::string_view text) {
  if (text == "null") return ListRecord(nullptr);
  if (text == "true" || text == "false") return ListRecord(text == "true");
  if (text.size() >= 2 && text.front() == '"' && text.find('\\') == std::string_view::npos) {
    return ListRecord(std::string(text.substr(1, text.size() - 2)));
  }
  if (text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) {
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    const char* end = text.data() + text.size();
    if (text.front() != '-') {
      const auto [at, error] = std::from_chars(text.data(), end, unsigned_value);
      if (error == std::errc() && at == end) return ListRecord(unsigned_value);
    } else {
      const auto [at, error] = std::from_chars(text.data(), end, signed_value);
      if (error == std::errc() && at == end) return ListRecord(signed_value);
    }
  }
  auto parsed = core::parse_ordered_json_text(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The list form without parsing the note texts and retry data, which make up most of a history:
// the skimmer steps over them, and the other members are built from their text. Lines it
// declines take the full parse, so the result is the same either way.
std::optional<ListRecord> list_form(std::string_view line, std::uint64_t id) {
  if (line.empty()) return std::nullopt;
  ListRecord record = ListRecord::object();
  record.get_ref<ListRecord::object_t&>().reserve(16);
  bool content = false;
  bool retry = false;
  bool readable = true;
  const bool skimmed = core::json_skim::for_each_member(line, [&](std::string_view key, std::string_view value) {
    if (key == "content") {
      content = value != "null";
    } else if (key == "retry") {
      retry = value != "null";
    } else if (auto member = value_of(value)) {
      record[std::string(key)] = std::move(*member);
    } else {
      readable = false;
    }
  });
  if (!skimmed || !readable) return list_form_parsed(line, id);
  if (is_deleted(record)) return std::nullopt;
  record["has_content"] = content;
  record["has_retry"] = retry;
  record["id"] = id;
  return record;
}

// Calls `on_line(id, line)` for every line of the file, reading it piece by piece; `on_line`
// answers false to stop early.
core::ReadOutcome for_each_line(const fs::path& path,
                                const std::function<bool(std::uint64_t, std::string_view)>& on_line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? core::ReadOutcome::missing : core::ReadOutcome::unreadable;
  std::vector<char> buffer(1 << 20);
  std::string pending;  // the start of a line that continues in the next piece
  std::uint64_t id = 0;
  const auto deliver = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return on_line(id++, line);
  };
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return core::ReadOutcome::unreadable;
    }
    if (n == 0) break;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    for (auto end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n')) {
      bool go_on = true;
      if (pending.empty()) {
        go_on = deliver(piece.substr(0, end));
      } else {
        pending.append(piece.substr(0, end));
        go_on = deliver(pending);
        pending.clear();
      }
      if (!go_on) {
        ::close(fd);
        return core::ReadOutcome::ok;
      }
      piece.remove_prefix(end + 1);
    }
    pending.append(piece);
  }
  ::close(fd);
  if (!pending.empty()) deliver(pending);
  return core::ReadOutcome::ok;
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

ListRecord get_history() {
  std::vector<ListRecord> records;
  const auto outcome = for_each_line(history_path(), [&](std::uint64_t id, std::string_view line) {
    if (auto record = list_form(line, id)) records.push_back(std::move(*record));
    return true;
  });
  ListRecord list = ListRecord::array();
  if (outcome != core::ReadOutcome::ok) return list;
  auto& newest_first = list.get_ref<ListRecord::array_t&>();
  newest_first.reserve(records.size());
  std::move(records.rbegin(), records.rend(), std::back_inserter(newest_first));
  return list;
}

std::uint64_t count_with_status(std::string_view status) {
  const std::string wanted = core::to_json_text(json(std::string(status)));
  std::uint64_t count = 0;
  const auto outcome = for_each_line(history_path(), [&](std::uint64_t, std::string_view line) {
    if (line.empty()) return true;
    bool deleted = false;
    bool matches = false;
    bool plain = true;
    const bool skimmed = core::json_skim::for_each_member(line, [&](std::string_view key, std::string_view value) {
      // An escaped status may still spell the text; only the parser can tell.
      if (key == "status") {
        matches = value == wanted;
        plain = plain && value.find('\\') == std::string_view::npos;
      } else if (key == "deleted") {
        deleted = value == "true";
      }
    });
    if (!skimmed || !plain) {
      const auto parsed = parse_line(line);
      if (!parsed || !parsed->is_object() || is_deleted(*parsed)) return true;
      const auto it = parsed->find("status");
      matches = it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == status;
    } else if (deleted) {
      return true;
    }
    if (matches) ++count;
    return true;
  });
  // get_history lists nothing of a history it cannot read to the end.
  return outcome == core::ReadOutcome::ok ? count : 0;
}

std::optional<json> get_history_entry(std::uint64_t id) {
  std::optional<json> record;
  for_each_line(history_path(), [&](std::uint64_t line_id, std::string_view line) {
    if (line_id < id) return true;
    record = parse_line(line);
    return false;
  });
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
      {"get_history", Mode::sync, true, [](const Args&, Context&) -> Answer { return get_history(); }},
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
