#include "capture/push_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::push_journal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The notes name the files of every push.
constexpr mode_t journal_mode = 0600;

// Serialises the appends with the compaction, which must not lose one.
std::mutex& journal_lock() {
  static std::mutex lock;
  return lock;
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// Tells this process's pushes from those of an earlier one, whose numbers start over: random,
// and with the process id, which a copy of the process made by fork does not share.
std::string run_token() {
  static const std::string random = [] {
    unsigned char bytes[8];
    randombytes_buf(bytes, sizeof bytes);
    char hex[2 * sizeof bytes + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return std::string(hex);
  }();
  return random + "-" + std::to_string(::getpid());
}

std::expected<void, std::string> append_entry(const json& entry, bool durable) {
  const std::string line = core::to_json_text(entry) + "\n";
  std::lock_guard lock(journal_lock());
  static_cast<void>(paths::make_data_dir());
  const int fd = ::open(journal_path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, journal_mode);
  if (fd < 0) return std::unexpected(system_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_text(error));
  }
  // Half a note would hide the next one behind a line that does not parse.
  const auto written = core::append_line(fd, line, st.st_size, durable);
  ::close(fd);
  if (!written) return std::unexpected(system_text(written.error()));
  return {};
}

std::string text_of(const json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t number_of(const json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// An entry or a hand-over names its push by "push" and "run".
json with_push(json value, const std::optional<PushId>& push) {
  if (push) {
    value["push"] = push->number;
    value["run"] = push->run;
  }
  return value;
}

std::optional<PushId> push_of(const json& value) {
  const auto run = value.find("run");
  const auto number = value.find("push");
  if (run == value.end() || !run->is_string() || number == value.end() || !number->is_number_unsigned()) {
    return std::nullopt;
  }
  return PushId{run->get<std::string>(), number->get<std::uint64_t>()};
}

json handover_entry(const std::vector<HandOver>& files) {
  json list = json::array();
  for (const auto& file : files) {
    list.push_back(with_push({{"after", file.after}, {"file", file.file}, {"gbrain", file.gbrain}}, file.push));
  }
  return {{"handed_over", std::move(list)}};
}

json push_entry(const Push& push) {
  json entry = with_push({{"after", push.after}, {"files", push.files}, {"gbrain", push.gbrain}}, push.id);
  if (push.retries) entry["retries"] = *push.retries;
  if (push.shared_text) entry["shared_text"] = true;
  return entry;
}

// The journal's notes as they stand after each of its lines in turn. An earlier version closed
// notes by a file's path alone ({"recorded": file} without its push): such a closing could be
// the record of any push with a note of the file open then, so it closes none here; the start
// settles it with the history, which shows whose it can be.
class Fold {
 public:
  void take(const json& entry) {
    if (!entry.is_object()) return;
    if (const auto files = entry.find("handed_over"); files != entry.end()) {
      if (files->is_array()) {
        for (const auto& file : *files) take_handover(file);
      }
    } else if (const auto file = entry.find("recording"); file != entry.end()) {
      const auto line = entry.find("line");
      if (file->is_string() && line != entry.end() && line->is_number_unsigned()) {
        take_recording(line->get<std::uint64_t>(), {push_of(entry), file->get<std::string>()});
      }
    } else if (const auto recorded = entry.find("recorded"); recorded != entry.end()) {
      if (!recorded->is_string()) return;
      if (const auto push = push_of(entry)) {
        close(*push, recorded->get<std::string>());
      } else {
        take_path_closing(recorded->get<std::string>());
      }
    } else if (const auto cancelled = entry.find("cancelled"); cancelled != entry.end()) {
      if (cancelled->is_string()) cancel(cancelled->get<std::string>(), push_of(entry));
    } else if (const auto ended = entry.find("ended"); ended != entry.end()) {
      const PushId push{text_of(entry, "run"), number_of(entry, "ended")};
      std::erase_if(pushes_, [&](const Push& noted) { return noted.id == push; });
      ended_.insert(push);
    } else if (entry.contains("files")) {
      take_push(entry);
    }
  }

  Open open(std::uint64_t length) && {
    std::erase_if(pushes_, [](const Push& push) { return push.files.empty(); });
    for (auto& closing : path_closings_) settle_candidates(closing);
    return {.handovers = std::move(handovers_),
            .pushes = std::move(pushes_),
            .recordings = std::move(recordings_),
            .path_closings = std::move(path_closings_),
            .length = length};
  }

  // Of this process or of an earlier one.
  bool retries_open(std::uint64_t record) const {
    return std::ranges::any_of(pushes_, [&](const Push& push) {
      return !push.files.empty() && push.retries == record;
    });
  }

  // This process's notes still open, which a compaction keeps.
  std::vector<HandOver> own_handovers() const {
    std::vector<HandOver> own;
    std::ranges::copy_if(handovers_, std::back_inserter(own),
                         [](const HandOver& note) { return note.push && is_own(*note.push); });
    return own;
  }
  std::vector<Push> own_pushes() const {
    std::vector<Push> own;
    std::ranges::copy_if(pushes_, std::back_inserter(own),
                         [](const Push& push) { return !push.files.empty() && is_own(push.id); });
    return own;
  }

 private:
  void take_handover(const json& file) {
    if (!file.is_object() || !file.contains("file") || !file["file"].is_string()) return;
    HandOver note{text_of(file, "file"), text_of(file, "gbrain"), number_of(file, "after"), push_of(file)};
    // A name noted again is a new file under the old name, or the same file taken over by the
    // push that now has it: the newer note is the one that counts.
    std::erase_if(handovers_, [&](const HandOver& old) { return old.file == note.file; });
    handovers_.push_back(std::move(note));
  }

  void take_push(const json& entry) {
    const auto id = push_of(entry);
    if (!id) return;
    Push push{.id = *id, .gbrain = text_of(entry, "gbrain"), .after = number_of(entry, "after")};
    if (const auto retries = entry.find("retries"); retries != entry.end() && retries->is_number_unsigned()) {
      push.retries = retries->get<std::uint64_t>();
    }
    if (const auto files = entry.find("files"); files != entry.end() && files->is_array()) {
      for (const auto& file : *files) {
        if (file.is_string()) push.files.push_back(file.get<std::string>());
      }
    }
    push.shared_text = entry.value("shared_text", json(false)) == true;
    pushes_.push_back(std::move(push));
  }

  void take_recording(std::uint64_t line, Recording recording) {
    if (recording.push) last_recording_[{*recording.push, recording.file}] = line;
    recordings_[line] = std::move(recording);
  }

  // One record closes one note of its file: a push that names a file twice has two. Its
  // recording, the last of that push and file, is written just before it.
  void close(const PushId& push, const std::string& file) {
    if (const auto last = last_recording_.find({push, file}); last != last_recording_.end()) {
      if (auto it = recordings_.find(last->second);
          it != recordings_.end() && it->second.push == push && it->second.file == file) {
        it->second.closed = true;
      }
    }
    for (auto& noted : pushes_) {
      if (noted.id != push) continue;
      if (const auto it = std::ranges::find(noted.files, file); it != noted.files.end()) {
        noted.files.erase(it);
        break;
      }
    }
    std::erase_if(handovers_, [&](const HandOver& note) { return note.file == file && note.push == push; });
  }

  // A candidate that has ended since stays one; one that is still running keeps only the notes
  // of the file that no record of its own closed since: a record of it counts once.
  void settle_candidates(PathClosing& closing) const {
    std::map<PushId, std::size_t> kept;
    std::erase_if(closing.candidates, [&](Candidate& candidate) {
      candidate.ended = ended_.contains(candidate.push);
      if (candidate.ended) return false;
      const auto push = std::ranges::find(pushes_, candidate.push, &Push::id);
      const auto open = push == pushes_.end() ? 0 : std::ranges::count(push->files, closing.file);
      return ++kept[candidate.push] > static_cast<std::size_t>(open);
    });
  }

  void take_path_closing(const std::string& file) {
    PathClosing closing{.file = file};
    for (const auto& push : pushes_) {
      for (const auto& noted : push.files) {
        if (noted == file) closing.candidates.push_back({push.id, push.after, push.retries});
      }
    }
    path_closings_.push_back(std::move(closing));
  }

  // A cancel that names no push is an earlier version's, of the hand-over its file had then.
  void cancel(const std::string& file, const std::optional<PushId>& push) {
    std::erase_if(handovers_, [&](const HandOver& note) { return note.file == file && (!push || note.push == push); });
  }

  std::vector<HandOver> handovers_;
  std::vector<Push> pushes_;
  std::map<std::uint64_t, Recording> recordings_;
  std::map<std::pair<PushId, std::string>, std::uint64_t> last_recording_;
  std::vector<PathClosing> path_closings_;
  std::set<PushId> ended_;
};

// The hand-overs a start offered, by file, each with the push that has it now; one goes once its
// push has recorded the file or the user cancelled it.
struct Offered {
  std::mutex lock;
  std::map<std::string, HandOver> by_file;
};

Offered& offered_now() {
  static auto& kept = *new Offered;
  return kept;
}

}  // namespace

PushId own(std::uint64_t number) { return {run_token(), number}; }

bool is_own(const PushId& push) { return push.run == run_token(); }

fs::path journal_path() { return paths::dir(paths::DirKind::Data) / "push-journal.jsonl"; }

std::expected<void, std::string> note_handed_over(const std::vector<HandOver>& files) {
  if (files.empty()) return {};
  return append_entry(handover_entry(files), true);
}

std::expected<void, std::string> note_push(const Push& push) { return append_entry(push_entry(push), true); }

void note_recording(std::string_view file, std::uint64_t line, const std::optional<PushId>& push) {
  static_cast<void>(append_entry(with_push({{"line", line}, {"recording", file}}, push), false));
}

void note_recorded(std::string_view file, const PushId& push) {
  static_cast<void>(append_entry(with_push({{"recorded", file}}, push), false));
  Offered& offered = offered_now();
  std::lock_guard lock(offered.lock);
  if (const auto it = offered.by_file.find(std::string(file)); it != offered.by_file.end() && it->second.push == push) {
    offered.by_file.erase(it);
  }
}

void note_ended(const PushId& push) {
  static_cast<void>(append_entry({{"ended", push.number}, {"run", push.run}}, false));
}

void offered(const std::vector<HandOver>& handovers) {
  Offered& offered = offered_now();
  std::lock_guard lock(offered.lock);
  for (const auto& note : handovers) offered.by_file.insert_or_assign(note.file, note);
}

std::expected<void, std::string> note_taken_over(const PushId& push, const std::vector<std::string>& files,
                                                 std::uint64_t after) {
  Offered& offered = offered_now();
  std::lock_guard lock(offered.lock);
  std::vector<HandOver> taken;
  for (const auto& file : files) {
    const auto it = offered.by_file.find(file);
    if (it == offered.by_file.end() || std::ranges::any_of(taken, [&](const HandOver& t) { return t.file == file; })) {
      continue;
    }
    taken.push_back({.file = file, .gbrain = it->second.gbrain, .after = after, .push = push});
  }
  if (auto noted = note_handed_over(taken); !noted) return noted;
  for (auto& note : taken) offered.by_file.insert_or_assign(note.file, note);
  return {};
}

void note_cancelled(std::string_view file) {
  Offered& offered = offered_now();
  std::lock_guard lock(offered.lock);
  const auto it = offered.by_file.find(std::string(file));
  if (it == offered.by_file.end()) return;
  static_cast<void>(append_entry(with_push({{"cancelled", file}}, it->second.push), false));
  offered.by_file.erase(it);
}

namespace {

// The length of the whole lines of `bytes`: a last line without its line feed is no note, it was
// being written or was torn.
std::size_t whole_lines(std::string_view bytes) {
  const auto end = bytes.rfind('\n');
  return end == std::string_view::npos ? 0 : end + 1;
}

Fold fold_of(std::string_view lines) {
  Fold fold;
  for (const auto line : core::utf8::split_lines(lines)) {
    if (auto entry = core::parse_json_text(line)) fold.take(*entry);
  }
  return fold;
}

// Holding the journal lock.
std::optional<std::pair<Fold, std::size_t>> read_fold() {
  std::string bytes;
  if (core::read_file(journal_path(), bytes) != core::ReadOutcome::ok) return std::nullopt;
  const std::size_t whole = whole_lines(bytes);
  return std::pair{fold_of(std::string_view(bytes).substr(0, whole)), whole};
}

}  // namespace

Open read_open() {
  auto read = [] {
    std::lock_guard lock(journal_lock());
    return read_fold();
  }();
  if (!read) return {};
  return std::move(read->first).open(read->second);
}

bool retry_under_way(std::uint64_t record) {
  std::lock_guard lock(journal_lock());
  const auto read = read_fold();
  return read && read->first.retries_open(record);
}

std::expected<void, std::string> compact(const std::vector<HandOver>& keep, std::uint64_t length) {
  std::lock_guard lock(journal_lock());
  std::string bytes;
  if (core::read_file(journal_path(), bytes) == core::ReadOutcome::unreadable) {
    return std::unexpected(system_text(errno != 0 ? errno : EIO));
  }
  // What was appended since the fold, as whole lines: a torn tail carried over would be glued to
  // the line that comes next.
  const std::size_t whole = whole_lines(bytes);
  const std::size_t folded = std::min<std::size_t>(length, whole);
  // This process's own pushes may have been noted before the start read the journal.
  const Fold before = fold_of(std::string_view(bytes).substr(0, folded));
  std::vector<HandOver> handovers = keep;
  for (auto& note : before.own_handovers()) {
    if (std::ranges::find(handovers, note) == handovers.end()) handovers.push_back(std::move(note));
  }
  std::string compacted = handovers.empty() ? std::string() : core::to_json_text(handover_entry(handovers)) + "\n";
  for (const auto& push : before.own_pushes()) compacted += core::to_json_text(push_entry(push)) + "\n";
  compacted.append(bytes, folded, whole - folded);
  if (compacted.empty()) {
    if (::unlink(journal_path().c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
    return {};
  }
  return core::write_file_atomically(journal_path(), compacted, journal_mode);
}

}  // namespace parloom::push_journal
