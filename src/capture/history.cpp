#include "capture/history.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/push_journal.h"
#include "core/files.h"
#include "core/json_skim.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/paths.h"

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

// The history holds the full text of every push, also of files that were private.
constexpr mode_t history_mode = 0600;
// The history is Parloom's own and grows with every push (100,000 records come to some 80 MB): a
// whole read of it is bound far past any history, not by the bound for files of others.
constexpr std::size_t history_read_limit = std::size_t{8} << 30;

void create_data_dir() { static_cast<void>(paths::make_data_dir()); }

bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Holding the history lock.
void copy_legacy_history_if_missing(const fs::path& target) {
  if (entry_exists(target)) return;
  const fs::path legacy = legacy_history_path();
  std::string content;
  if (core::read_file(legacy, content, history_read_limit) != core::ReadOutcome::ok) return;
  create_data_dir();
  static_cast<void>(core::write_file_atomically(target, content, history_mode));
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

// A retry's record that could not take the place of the failed one in a rewrite names it
// instead: that record is out of the list and of the retry queue from then on, as if deleted.
constexpr std::string_view replaces_key = "replaces";

// The id a line replaces, when it does. Only a member at the top of the record counts; the quick
// look finds every line that can have one, since a quote inside a text is always escaped.
std::optional<std::uint64_t> replaced_by(std::string_view line) {
  if (line.find("\"replaces\":") == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> replaced;
  const bool skimmed = core::json_skim::for_each_member(line, [&](std::string_view key, std::string_view value) {
    std::uint64_t id = 0;
    const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), id);
    if (key == replaces_key && error == std::errc() && at == value.data() + value.size()) replaced = id;
  });
  if (skimmed) return replaced;
  const auto parsed = parse_line(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find(replaces_key);
  if (it == parsed->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

using LineVisitor = std::function<bool(std::uint64_t id, std::string_view line, bool whole)>;

// Calls `on_line(id, line, whole)` for every line of the open file from byte `offset` on, whose
// first line has id `id`, reading it piece by piece; `whole` is false only for a last line without
// a line feed. `on_line` answers false to stop early. `complete` becomes the offset just past the
// last line feed read.
core::ReadOutcome for_each_line_from(int fd, off_t offset, std::uint64_t id, off_t& complete,
                                     const LineVisitor& on_line) {
  std::vector<char> buffer(1 << 20);
  std::string pending;  // the start of a line that continues in the next piece
  complete = offset;
  const auto deliver = [&](std::string_view line, bool whole) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return on_line(id++, line, whole);
  };
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::ReadOutcome::unreadable;
    if (n == 0) break;
    offset += n;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
    for (auto end = piece.find('\n'); end != std::string_view::npos; end = piece.find('\n')) {
      complete += static_cast<off_t>(pending.size() + end + 1);
      bool go_on = true;
      if (pending.empty()) {
        go_on = deliver(piece.substr(0, end), true);
      } else {
        pending.append(piece.substr(0, end));
        go_on = deliver(pending, true);
        pending.clear();
      }
      if (!go_on) return core::ReadOutcome::ok;
      piece.remove_prefix(end + 1);
    }
    pending.append(piece);
  }
  if (!pending.empty()) deliver(pending, false);
  return core::ReadOutcome::ok;
}

int open_for_reading(const fs::path& path, core::ReadOutcome& outcome) {
  const auto fd = core::open_regular_file(path);
  if (fd) return *fd;
  outcome = fd.error() == ENOENT ? core::ReadOutcome::missing : core::ReadOutcome::unreadable;
  return -1;
}

core::ReadOutcome for_each_line(const fs::path& path,
                                const std::function<bool(std::uint64_t, std::string_view)>& on_line) {
  core::ReadOutcome outcome = core::ReadOutcome::ok;
  const int fd = open_for_reading(path, outcome);
  if (fd < 0) return outcome;
  off_t complete = 0;
  outcome = for_each_line_from(fd, 0, 0, complete,
                               [&](std::uint64_t id, std::string_view line, bool) { return on_line(id, line); });
  ::close(fd);
  return outcome;
}

// A member value whose raw text reads back as the same value wherever it is parsed: a literal, a
// string without escapes, an integer in range. Anything else (escapes, which this program's reader
// takes differently from a page's for a lone surrogate, fractions, nested values) is left to the
// full parse.
bool copies_verbatim(std::string_view value) {
  if (value == "null" || value == "true" || value == "false") return true;
  if (value.front() == '"') return value.find('\\') == std::string_view::npos;
  const char* end = value.data() + value.size();
  if (value.front() == '-') {
    std::int64_t n = 0;
    const auto [at, error] = std::from_chars(value.data(), end, n);
    return error == std::errc() && at == end;
  }
  std::uint64_t n = 0;
  const auto [at, error] = std::from_chars(value.data(), end, n);
  return error == std::errc() && at == end;
}

// Appends the list form of a line as JSON text to `out`; false, with `out` unchanged, for what is
// no listed record. Most lines are copied member by member from their own text, which skips the
// note text without reading it; the rest go through `list_form`, so the text always reads back
// as `list_form` gives the record.
bool append_list_text(std::string_view line, std::uint64_t id, std::string& out) {
  if (line.empty()) return false;
  const std::size_t start = out.size();
  out.push_back('{');
  bool content = false;
  bool retry = false;
  bool deleted = false;
  bool verbatim = true;
  const bool skimmed = core::json_skim::for_each_member(line, [&](std::string_view key, std::string_view value) {
    if (!verbatim) return;
    if (key == "content") {
      content = value != "null";
    } else if (key == "retry") {
      retry = value != "null";
    } else if (key == "id" || key == "has_content" || key == "has_retry" || !copies_verbatim(value)) {
      verbatim = false;
    } else {
      if (key == "deleted") deleted = value == "true";
      out.push_back('"');
      out.append(key);
      out.append("\":");
      out.append(value);
      out.push_back(',');
    }
  });
  if (skimmed && verbatim) {
    if (deleted) {
      out.resize(start);
      return false;
    }
    out.append(content ? "\"has_content\":true," : "\"has_content\":false,");
    out.append(retry ? "\"has_retry\":true," : "\"has_retry\":false,");
    out.append("\"id\":");
    out.append(std::to_string(id));
    out.push_back('}');
    return true;
  }
  out.resize(start);
  const auto record = list_form(line, id);
  if (!record) return false;
  out.append(core::to_json_text(*record));
  return true;
}

// The list texts of the lines read so far, kept between calls while history.jsonl only grows.
// The file stays the truth: before the kept texts are used, the file must be the same one (device
// and inode), at least as long as what was read, and still hold the same bytes at its start and
// just before the end of what was read; otherwise it is read anew. A rewrite by this process
// drops the texts outright, since the file that replaces it may get the old inode back.
constexpr std::size_t check_bytes = 4096;

struct Chunk {
  std::string texts;                // list texts back to back, in file order
  std::vector<std::size_t> ends;    // where each one ends
  std::vector<std::uint64_t> ids;   // the id of each one
};

struct ListCache {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t complete = 0;        // offset past the last line feed read
  std::uint64_t next_id = 0;  // id of the line starting at `complete`
  std::string head;           // the file's first bytes, up to check_bytes
  std::string tail;           // the bytes before `complete`, up to check_bytes
  std::vector<std::shared_ptr<const Chunk>> chunks;
  std::set<std::uint64_t> replaced;  // ids that a line read so far replaces
  bool valid = false;
};

std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}

ListCache& cache() {
  static ListCache kept;
  return kept;
}

void drop_cache() {
  std::lock_guard lock(cache_lock());
  cache() = ListCache{};
}

std::string read_at(int fd, off_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, bytes.data() + got, count - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string head_of(int fd, off_t complete) {
  return read_at(fd, 0, std::min<std::size_t>(check_bytes, static_cast<std::size_t>(complete)));
}

std::string tail_of(int fd, off_t complete) {
  const off_t length = std::min<off_t>(static_cast<off_t>(check_bytes), complete);
  return read_at(fd, complete - length, static_cast<std::size_t>(length));
}

// Whether the kept texts still describe the start of the open file.
bool still_holds(const ListCache& kept, const fs::path& path, int fd, const struct stat& st) {
  return kept.valid && kept.path == path && kept.device == st.st_dev && kept.inode == st.st_ino &&
         st.st_size >= kept.complete && head_of(fd, kept.complete) == kept.head &&
         tail_of(fd, kept.complete) == kept.tail;
}

// Holding the cache lock: brings the kept texts up to the file's end and answers the list, newest
// first, including a last line without a line feed (which is read every time, as it may still
// grow). None when the file cannot be read.
std::optional<core::ipc::ListText> list_texts(const fs::path& path) {
  ListCache& kept = cache();
  core::ReadOutcome outcome = core::ReadOutcome::ok;
  const int fd = open_for_reading(path, outcome);
  if (fd < 0) {
    kept = ListCache{};
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    kept = ListCache{};
    return std::nullopt;
  }
  if (!still_holds(kept, path, fd, st)) {
    kept = ListCache{};
    kept.path = path;
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
  }
  auto fresh = std::make_shared<Chunk>();
  auto torn = std::make_shared<Chunk>();
  std::uint64_t next_id = kept.next_id;
  off_t complete = kept.complete;
  std::set<std::uint64_t> replaced_now;
  std::optional<std::uint64_t> replaced_by_torn;
  outcome = for_each_line_from(fd, kept.complete, kept.next_id, complete,
                               [&](std::uint64_t id, std::string_view line, bool whole) {
                                 Chunk& into = whole ? *fresh : *torn;
                                 if (whole) next_id = id + 1;
                                 if (const auto old = replaced_by(line)) {
                                   if (whole) replaced_now.insert(*old);
                                   else replaced_by_torn = old;
                                 }
                                 if (append_list_text(line, id, into.texts)) {
                                   into.ends.push_back(into.texts.size());
                                   into.ids.push_back(id);
                                 }
                                 return true;
                               });
  if (outcome == core::ReadOutcome::ok && complete > kept.complete) {
    if (!fresh->ends.empty()) kept.chunks.push_back(std::move(fresh));
    kept.replaced.merge(replaced_now);
    kept.complete = complete;
    kept.next_id = next_id;
    kept.head = head_of(fd, complete);
    kept.tail = tail_of(fd, complete);
  }
  ::close(fd);
  if (outcome != core::ReadOutcome::ok) {
    kept = ListCache{};
    return std::nullopt;
  }
  kept.valid = true;

  auto held = std::make_shared<std::vector<std::shared_ptr<const Chunk>>>(kept.chunks);
  held->push_back(std::move(torn));
  std::size_t count = 0;
  for (const auto& chunk : *held) count += chunk->ends.size();
  core::ipc::ListText list;
  list.elements.reserve(count);
  const auto is_replaced = [&](std::uint64_t id) { return kept.replaced.contains(id) || replaced_by_torn == id; };
  for (auto chunk = held->rbegin(); chunk != held->rend(); ++chunk) {
    const std::string_view texts = (*chunk)->texts;
    const auto& ends = (*chunk)->ends;
    for (std::size_t i = ends.size(); i-- > 0;) {
      if (is_replaced((*chunk)->ids[i])) continue;
      const std::size_t start = i == 0 ? 0 : ends[i - 1];
      list.elements.push_back(texts.substr(start, ends[i] - start));
    }
  }
  list.hold = std::move(held);
  return list;
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// How many lines the history has, for the notes of what is to be recorded on a later one. Kept
// up to date by the appends, so that a note does not read the whole file; any other change of
// the file (a rewrite, another writer) is seen by its size and the file is counted anew.
struct LineCount {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::uint64_t lines = 0;
};

// Holding the history lock.
LineCount& line_count() {
  static LineCount kept;
  return kept;
}

// Holding the history lock.
std::uint64_t lines_now(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  LineCount& kept = line_count();
  if (kept.device == st.st_dev && kept.inode == st.st_ino && kept.size == st.st_size) return kept.lines;
  std::uint64_t lines = 0;
  char last = '\n';
  const auto read = core::read_file_in_chunks(path, [&](std::string_view piece) {
    lines += static_cast<std::uint64_t>(std::count(piece.begin(), piece.end(), '\n'));
    if (!piece.empty()) last = piece.back();
  });
  if (!read) return 0;
  if (last != '\n') ++lines;
  kept = LineCount{st.st_dev, st.st_ino, st.st_size, lines};
  return lines;
}

// Holding the history lock, after one line was appended to a file of `size_before` bytes, now
// `size_after`.
void count_appended_line(const struct stat& before, off_t size_after) {
  LineCount& kept = line_count();
  if (kept.device != before.st_dev || kept.inode != before.st_ino || kept.size != before.st_size) return;
  kept.size = size_after;
  ++kept.lines;
}

// Opens the history for appending, holding the history lock; the record goes on a line of its
// own even after a torn last line, so it is never glued to the broken one. A write that does not
// go through whole (a full disk) is cut off again: a fragment would take an id for good.
std::expected<void, int> append_line(const fs::path& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, history_mode);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  const auto written = core::append_line(fd, line, st.st_size);
  ::close(fd);
  if (!written) return std::unexpected(written.error());
  count_appended_line(st, *written);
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

// The file a record line names, when it names one.
std::optional<std::string> recorded_file(std::string_view line) {
  std::optional<std::string> file;
  bool plain = true;
  const bool skimmed = core::json_skim::for_each_member(line, [&](std::string_view key, std::string_view value) {
    if (key != "file" || value.size() < 2 || value.front() != '"') return;
    if (value.find('\\') != std::string_view::npos) {
      plain = false;
      return;
    }
    file = std::string(value.substr(1, value.size() - 2));
  });
  if (skimmed && plain) return file;
  const auto parsed = parse_line(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find("file");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

fs::path legacy_history_path() {
  return paths::dir(paths::DirKind::Data).parent_path() / "de.halvard.ferrydock/history.jsonl";
}

fs::path history_path() {
  const fs::path path = plain_history_path();
  // A history written before it was kept private is made so as soon as it is used; a linked one
  // is the file its link ends in.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != history_mode) static_cast<void>(::chmod(path.c_str(), history_mode));
    return path;
  }
  // A link that leads nowhere is the user's too: no legacy copy goes over it.
  if (entry_exists(path)) return path;
  std::lock_guard lock(history_lock());
  copy_legacy_history_if_missing(path);
  return path;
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

namespace {

std::string record_line(const json& event, const json* preview, std::string_view gbrain,
                        std::optional<std::uint64_t> replaces = std::nullopt) {
  const json empty = json::object();
  const json& source = event.is_object() ? event : empty;
  json record = make_record(source, preview, gbrain, now_ms());
  if (replaces) record[replaces_key] = *replaces;
  return core::to_json_text(record) + "\n";
}

std::optional<std::string> file_of(const json& event) {
  const auto it = event.is_object() ? event.find("file") : event.end();
  if (!event.is_object() || it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Holding the history lock: the event's record, written by `write`, noted in the push journal as
// `of`'s record of its file. The line it is to take is noted first, so that a kill between the
// record and its closing still lets the next start find it, and find it as this push's.
bool record(const fs::path& path, const json& event, const std::optional<push_journal::PushId>& of,
            const std::function<bool()>& write) {
  const auto file = file_of(event);
  if (file) push_journal::note_recording(*file, lines_now(path), of);
  if (!write()) return false;
  if (file && of) push_journal::note_recorded(*file, *of);
  return true;
}

}  // namespace

bool append(const json& event, const json* preview, std::string_view gbrain,
            const std::optional<push_journal::PushId>& of) {
  const std::string line = record_line(event, preview, gbrain);
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  create_data_dir();
  return record(path, event, of, [&] { return append_line(path, line).has_value(); });
}

core::ipc::ListText get_history_text() {
  const fs::path path = history_path();
  std::lock_guard lock(cache_lock());
  auto list = list_texts(path);
  return list ? std::move(*list) : core::ipc::ListText{};
}

ListRecord get_history() {
  std::vector<ListRecord> records;
  std::set<std::uint64_t> replaced;
  const auto outcome = for_each_line(history_path(), [&](std::uint64_t id, std::string_view line) {
    if (const auto old = replaced_by(line)) replaced.insert(*old);
    if (auto record = list_form(line, id)) records.push_back(std::move(*record));
    return true;
  });
  ListRecord list = ListRecord::array();
  if (outcome != core::ReadOutcome::ok) return list;
  auto& newest_first = list.get_ref<ListRecord::array_t&>();
  newest_first.reserve(records.size());
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    if (!replaced.contains((*record)["id"].get<std::uint64_t>())) newest_first.push_back(std::move(*record));
  }
  return list;
}

std::uint64_t count_with_status(std::string_view status) {
  const std::string wanted = core::to_json_text(json(std::string(status)));
  std::vector<std::uint64_t> matching;
  std::set<std::uint64_t> replaced;
  const auto outcome = for_each_line(history_path(), [&](std::uint64_t id, std::string_view line) {
    if (line.empty()) return true;
    if (const auto old = replaced_by(line)) replaced.insert(*old);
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
    if (matches) matching.push_back(id);
    return true;
  });
  // get_history lists nothing of a history it cannot read to the end.
  if (outcome != core::ReadOutcome::ok) return 0;
  return static_cast<std::uint64_t>(
      std::count_if(matching.begin(), matching.end(), [&](std::uint64_t id) { return !replaced.contains(id); }));
}

std::optional<json> get_history_entry(std::uint64_t id) {
  std::optional<json> record;
  bool replaced = false;
  for_each_line(history_path(), [&](std::uint64_t line_id, std::string_view line) {
    if (line_id < id) return true;
    if (line_id == id) {
      record = parse_line(line);
      return record && record->is_object() && !is_deleted(*record);
    }
    replaced = replaced_by(line) == id;
    return !replaced;
  });
  if (record && record->is_object()) {
    if (replaced) (*record)["deleted"] = true;
    (*record)["id"] = id;
  }
  return record;
}

namespace {

// Holding the history lock: marks line `id` deleted and adds `added` (whole lines, or nothing) at
// the end, in one replacement of the file.
std::expected<void, std::string> rewrite_deleting(const fs::path& path, std::uint64_t id,
                                                  std::string_view added) {
  std::string bytes;
  switch (core::read_file(path, bytes, history_read_limit)) {
    case core::ReadOutcome::ok:
      break;
    case core::ReadOutcome::missing:
      return std::unexpected(system_text(ENOENT));
    case core::ReadOutcome::unreadable:
      return std::unexpected(system_text(errno != 0 ? errno : EIO));
  }
  auto lines = core::utf8::split_lines(bytes);
  if (id >= lines.size()) return std::unexpected("Verlaufseintrag nicht gefunden");
  auto parsed = core::parse_json_text(lines[id]);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("Verlaufseintrag ist kein Objekt");
  (*parsed)["deleted"] = true;
  const std::string replacement = core::to_json_text(*parsed);
  lines[id] = replacement;
  std::string text = join_lines(lines);
  text.append(added);
  auto written = core::write_file_through_links(path, text, history_mode);
  drop_cache();
  return written;
}

}  // namespace

bool append_replacing(const json& event, const json* preview, std::string_view gbrain,
                      std::uint64_t replaced, const std::optional<push_journal::PushId>& of) {
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  return record(path, event, of, [&] {
    // A short append may still fit where the whole file did not (a full disk). It names the
    // record it replaces, so that the old one leaves the retry queue in the same single write:
    // never two live records for one push. Either way the record takes the line after the last.
    if (rewrite_deleting(path, replaced, record_line(event, preview, gbrain))) return true;
    create_data_dir();
    return append_line(path, record_line(event, preview, gbrain, replaced)).has_value();
  });
}

std::expected<void, std::string> delete_history_entry(std::uint64_t id) {
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  return rewrite_deleting(path, id, {});
}

namespace {

// Holding the history lock.
std::vector<push_journal::HandOver> handovers_to(const std::optional<push_journal::PushId>& push,
                                                 const std::vector<HandedOver>& files, std::uint64_t after) {
  std::vector<push_journal::HandOver> notes;
  for (const auto& file : files) notes.push_back({file.file, file.gbrain, after, push});
  return notes;
}

// Under the history lock, which every note of a push takes: of two retries of one record, the
// second sees the first's note.
std::expected<void, std::string> note(push_journal::Push push) {
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  if (push.retries && push_journal::retry_under_way(*push.retries)) {
    return std::unexpected(std::string(retry_under_way_text));
  }
  push.after = lines_now(path);
  return push_journal::note_push(push);
}

}  // namespace

std::expected<void, std::string> note_handed_over(std::uint64_t session, const std::vector<HandedOver>& files) {
  if (files.empty()) return {};
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  return push_journal::note_handed_over(handovers_to(push_journal::own(session), files, lines_now(path)));
}

std::expected<void, std::string> note_push(std::uint64_t session, const std::vector<std::string>& files,
                                           std::string_view gbrain, std::optional<std::uint64_t> retries) {
  return note({.id = push_journal::own(session), .files = files, .gbrain = std::string(gbrain), .retries = retries});
}

std::expected<void, std::string> note_shared_text(std::uint64_t push, const std::string& label,
                                                  std::string_view gbrain) {
  return note({.id = push_journal::own(push), .files = {label}, .gbrain = std::string(gbrain), .shared_text = true});
}

std::expected<void, std::string> note_taken_over(std::uint64_t session, const std::vector<std::string>& files) {
  const fs::path path = history_path();
  std::lock_guard lock(history_lock());
  return push_journal::note_taken_over(push_journal::own(session), files, lines_now(path));
}

void push_ended(std::uint64_t session) { push_journal::note_ended(push_journal::own(session)); }

namespace {

// Earlier versions kept the hand-over notes in handed-over.json, a JSON array of
// {"file", "gbrain"}, each cleared when its file's record was written: what it still holds was
// never recorded. Its notes go into the journal as notes of no push, and the file goes only once
// they are there.
void carry_over_earlier_handovers() {
  const fs::path earlier = paths::dir(paths::DirKind::Data) / "handed-over.json";
  std::string bytes;
  if (core::read_file(earlier, bytes) != core::ReadOutcome::ok) return;
  std::vector<HandedOver> notes;
  const auto parsed = core::parse_json_text(bytes);
  if (parsed && parsed->is_array()) {
    for (const auto& note : *parsed) {
      if (!note.is_object() || !note.contains("file") || !note["file"].is_string()) continue;
      const auto gbrain = note.find("gbrain");
      notes.push_back({note["file"].get<std::string>(),
                       gbrain != note.end() && gbrain->is_string() ? gbrain->get<std::string>() : ""});
    }
  }
  const auto noted = [&] {
    const fs::path path = history_path();
    std::lock_guard lock(history_lock());
    return push_journal::note_handed_over(handovers_to(std::nullopt, notes, lines_now(path)));
  }();
  if (noted) static_cast<void>(::unlink(earlier.c_str()));
}

// A line of the history that names a file as its record's, and the failed record it replaces,
// when it names one.
struct NamingLine {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> replaces;
};

// The lines of the history that name one of `files`, by file, in order, and which of the failed
// records `retried` are replaced (marked deleted, or named by a record that replaces them); none
// when the history cannot be read.
struct HistoryLines {
  std::map<std::string, std::vector<NamingLine>> naming;
  std::set<std::uint64_t> replaced;
};

std::optional<HistoryLines> lines_naming(const std::set<std::string>& files, const std::set<std::uint64_t>& retried) {
  HistoryLines lines;
  const auto outcome = for_each_line(history_path(), [&](std::uint64_t id, std::string_view line) {
    const auto replaces = replaced_by(line);
    if (replaces) lines.replaced.insert(*replaces);
    if (retried.contains(id)) {
      if (const auto parsed = parse_line(line); parsed && parsed->is_object() && is_deleted(*parsed)) {
        lines.replaced.insert(id);
      }
    }
    if (auto file = recorded_file(line); file && files.contains(*file)) lines.naming[*file].push_back({id, replaces});
    return true;
  });
  if (outcome == core::ReadOutcome::unreadable) return std::nullopt;
  return lines;
}

// Which notes of an earlier run the history shows recorded. A push's record of a file is on the
// line that its recording named, unless a later recording claimed that line. A record that no
// recording claims (one written by an earlier version, or while the journal took nothing) on a
// line after a note may be the outcome of a push of its file noted before it: it closes one such
// note, never more, and only one whose push it can be. A retry's record takes the place of the
// record it retries, so only a record that replaces it, or one beside it replaced, can be that
// retry's; and a record that replaces another is no plain push's.
class Outcomes {
 public:
  Outcomes(const push_journal::Open& open, HistoryLines lines)
      : lines_(std::move(lines.naming)), replaced_(std::move(lines.replaced)) {
    for (const auto& [line, recording] : open.recordings) {
      if (recording.push && !recording.closed && names(recording.file, line)) {
        ++claimed_[{*recording.push, recording.file}];
        shown_.insert({*recording.push, recording.file});
      }
    }
    for (const auto& [file, at] : lines_) {
      auto& free = unclaimed_[file];
      std::ranges::copy_if(at, std::back_inserter(free),
                           [&](const NamingLine& line) { return !open.recordings.contains(line.id); });
    }
  }

  // Takes a record of `file` for `push`, noted when the history had `after` lines, a retry of the
  // record `retries`; false when there is none to take.
  bool take(const push_journal::PushId& push, const std::string& file, std::uint64_t after,
            std::optional<std::uint64_t> retries) {
    const std::pair key{push, file};
    if (auto it = claimed_.find(key); it != claimed_.end() && it->second > 0) {
      --it->second;
      return true;
    }
    if (!take_unclaimed(file, after, retries)) return false;
    shown_.insert(key);
    return true;
  }

  // The push whose note of its file an earlier version's closing by path closes, among those it
  // can be: one that has ended since, whose outcome is told either way, else the first noted. None
  // when it closes an ended one or none; the record it followed is taken either way.
  std::optional<push_journal::PushId> settle(const push_journal::PathClosing& closing) {
    const auto can_be = [&](const push_journal::Candidate& candidate) {
      const auto notes = std::ranges::count(closing.candidates, candidate.push, &push_journal::Candidate::push);
      return settled_[{candidate.push, closing.file}] < static_cast<std::size_t>(notes) &&
             free_line(closing.file, candidate.after, candidate.retries) != unclaimed_[closing.file].end();
    };
    auto chosen = std::ranges::find_if(closing.candidates, [&](const auto& c) { return c.ended && can_be(c); });
    if (chosen == closing.candidates.end()) chosen = std::ranges::find_if(closing.candidates, can_be);
    if (chosen == closing.candidates.end()) return std::nullopt;
    ++settled_[{chosen->push, closing.file}];
    take_unclaimed(closing.file, chosen->after, chosen->retries);
    if (chosen->ended) return std::nullopt;
    shown_.insert({chosen->push, closing.file});
    return chosen->push;
  }

  // Whether the history holds a record of `file` for `push`.
  bool shows(const push_journal::PushId& push, const std::string& file) const {
    return shown_.contains({push, file});
  }

  // Whether the history holds a record of `file`, whoever's, on line `after` or later: all that
  // tells of a note that names no push.
  bool any_after(const std::string& file, std::uint64_t after) const {
    const auto it = lines_.find(file);
    return it != lines_.end() && !it->second.empty() && it->second.back().id >= after;
  }

 private:
  bool names(const std::string& file, std::uint64_t line) const {
    const auto it = lines_.find(file);
    return it != lines_.end() &&
           std::ranges::binary_search(it->second, line, {}, [](const NamingLine& at) { return at.id; });
  }

  // Whether the record on `line` can be the outcome of a push noted at `after`, retrying `retries`.
  bool could_be(const NamingLine& line, std::uint64_t after, std::optional<std::uint64_t> retries) const {
    if (line.id < after) return false;
    if (line.replaces) return retries == line.replaces;
    return !retries || replaced_.contains(*retries);
  }

  // The first record of `file` that no note has taken and that can be the outcome of a push
  // noted at `after`, retrying `retries`; the end of the file's free records when there is none.
  std::vector<NamingLine>::iterator free_line(const std::string& file, std::uint64_t after,
                                              std::optional<std::uint64_t> retries) {
    return std::ranges::find_if(unclaimed_[file], [&](const NamingLine& line) { return could_be(line, after, retries); });
  }

  bool take_unclaimed(const std::string& file, std::uint64_t after, std::optional<std::uint64_t> retries) {
    const auto it = free_line(file, after, retries);
    if (it == unclaimed_[file].end()) return false;
    unclaimed_[file].erase(it);
    return true;
  }

  std::map<std::string, std::vector<NamingLine>> lines_;
  std::set<std::uint64_t> replaced_;
  std::map<std::pair<push_journal::PushId, std::string>, std::size_t> claimed_;
  std::set<std::pair<push_journal::PushId, std::string>> shown_;
  std::map<std::string, std::vector<NamingLine>> unclaimed_;
  std::map<std::pair<push_journal::PushId, std::string>, std::size_t> settled_;
};

std::set<std::string> files_noted(const push_journal::Open& open) {
  std::set<std::string> files;
  for (const auto& note : open.handovers) files.insert(note.file);
  for (const auto& push : open.pushes) files.insert(push.files.begin(), push.files.end());
  for (const auto& closing : open.path_closings) files.insert(closing.file);
  return files;
}

// The failed records that noted retries take the place of: those of open notes and those a
// closing by path names.
std::set<std::uint64_t> records_retried(const push_journal::Open& open) {
  std::set<std::uint64_t> retried;
  for (const auto& push : open.pushes) {
    if (push.retries) retried.insert(*push.retries);
  }
  for (const auto& closing : open.path_closings) {
    for (const auto& candidate : closing.candidates) {
      if (candidate.retries) retried.insert(*candidate.retries);
    }
  }
  return retried;
}

// One note of `file` in `push`'s, which an earlier version's record closed, goes.
void close_one(std::vector<push_journal::Push>& pushes, const push_journal::PushId& push, const std::string& file) {
  for (auto& noted : pushes) {
    if (noted.id != push) continue;
    if (const auto it = std::ranges::find(noted.files, file); it != noted.files.end()) noted.files.erase(it);
    return;
  }
}

}  // namespace

std::optional<Unfinished> unfinished() {
  carry_over_earlier_handovers();
  push_journal::Open open = push_journal::read_open();
  Unfinished result{.journal_length = open.length};
  if (open.handovers.empty() && open.pushes.empty()) return result;
  // A history that cannot be read says nothing about which files were recorded: the notes wait
  // for a start that can tell.
  auto lines = lines_naming(files_noted(open), records_retried(open));
  if (!lines) return std::nullopt;
  Outcomes outcomes(open, std::move(*lines));
  // The records an earlier version closed notes with are placed first: each is one push's.
  for (const auto& closing : open.path_closings) {
    if (const auto closed = outcomes.settle(closing)) close_one(open.pushes, *closed, closing.file);
  }
  // This process's own pushes are under way, not left over.
  std::vector<push_journal::Push> open_pushes;
  for (auto& push : open.pushes) {
    if (!push_journal::is_own(push.id)) {
      std::erase_if(push.files, [&](const std::string& file) {
        return outcomes.take(push.id, file, push.after, push.retries);
      });
    }
    if (!push.files.empty()) open_pushes.push_back(std::move(push));
  }
  // A hand-over whose push is still open is that push's to tell, not to offer once more.
  const auto pushed = [&](const push_journal::HandOver& note) {
    return std::ranges::any_of(open_pushes, [&](const push_journal::Push& push) {
      return (!note.push || push.id == *note.push) && std::ranges::find(push.files, note.file) != push.files.end();
    });
  };
  for (auto& note : open.handovers) {
    const bool recorded = note.push ? outcomes.shows(*note.push, note.file) : outcomes.any_after(note.file, note.after);
    if (!recorded && !pushed(note)) result.handovers.push_back(std::move(note));
  }
  for (auto& push : open_pushes) {
    if (!push_journal::is_own(push.id)) result.pushes.push_back(std::move(push));
  }
  return result;
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // A long history takes a while to read and a delete rewrites the whole file, so both answer
  // from a worker; a single entry is one read.
  return {
      {"get_history", Mode::sync, true, [](const Args&, Context&) -> Answer { return get_history(); },
       [](const Args&, Context&) -> core::ipc::TextAnswer { return get_history_text(); }},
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
