#include "capture/push_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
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

// Tells this process's sessions from those of an earlier one, whose numbers start over: random,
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

json handover_entry(const std::vector<HandOver>& files) {
  json list = json::array();
  for (const auto& file : files) {
    list.push_back({{"after", file.after}, {"file", file.file}, {"gbrain", file.gbrain}});
  }
  return {{"handed_over", std::move(list)}};
}

std::string text_of(const json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t number_of(const json& value, std::string_view key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The journal's notes as they stand after each of its lines in turn.
class Fold {
 public:
  void take(const json& entry) {
    if (!entry.is_object()) return;
    if (const auto files = entry.find("handed_over"); files != entry.end() && files->is_array()) {
      for (const auto& file : *files) take_handover(file);
    } else if (entry.contains("push")) {
      take_push(entry);
    } else if (const auto file = entry.find("recorded"); file != entry.end() && file->is_string()) {
      clear_file(file->get<std::string>());
    } else if (const auto cancelled = entry.find("cancelled"); cancelled != entry.end() && cancelled->is_string()) {
      clear_handover(cancelled->get<std::string>());
    } else if (entry.contains("ended")) {
      const auto key = std::make_pair(text_of(entry, "run"), number_of(entry, "ended"));
      std::erase_if(pushes_, [&](const Keyed& push) { return push.key == key; });
    }
  }

  // This process's own pushes are under way, not left over.
  Open open(std::uint64_t length) && {
    Open result{.handovers = std::move(handovers_), .length = length};
    const std::string own = run_token();
    for (auto& push : pushes_) {
      if (!push.push.files.empty() && push.key.first != own) result.pushes.push_back(std::move(push.push));
    }
    return result;
  }

  // Of this process or of an earlier one.
  bool retries_open(std::uint64_t record) const {
    return std::ranges::any_of(pushes_, [&](const Keyed& push) {
      return !push.push.files.empty() && push.push.retries == record;
    });
  }

 private:
  struct Keyed {
    std::pair<std::string, std::uint64_t> key;
    Push push;
  };

  void take_handover(const json& file) {
    if (!file.is_object() || !file.contains("file") || !file["file"].is_string()) return;
    HandOver note{text_of(file, "file"), text_of(file, "gbrain"), number_of(file, "after")};
    // A name noted again is a new file under the old name: the newer note is the one that counts.
    std::erase_if(handovers_, [&](const HandOver& old) { return old.file == note.file; });
    handovers_.push_back(std::move(note));
  }

  void take_push(const json& entry) {
    Keyed keyed{{text_of(entry, "run"), number_of(entry, "push")}, {}};
    Push& push = keyed.push;
    push.session = keyed.key.second;
    push.gbrain = text_of(entry, "gbrain");
    push.after = number_of(entry, "after");
    if (const auto retries = entry.find("retries"); retries != entry.end() && retries->is_number_unsigned()) {
      push.retries = retries->get<std::uint64_t>();
    }
    if (const auto files = entry.find("files"); files != entry.end() && files->is_array()) {
      for (const auto& file : *files) {
        if (file.is_string()) push.files.push_back(file.get<std::string>());
      }
    }
    pushes_.push_back(std::move(keyed));
  }

  void clear_file(const std::string& file) {
    clear_handover(file);
    for (auto& push : pushes_) std::erase(push.push.files, file);
  }

  void clear_handover(const std::string& file) {
    std::erase_if(handovers_, [&](const HandOver& note) { return note.file == file; });
  }

  std::vector<HandOver> handovers_;
  std::vector<Keyed> pushes_;
};

}  // namespace

fs::path journal_path() { return paths::dir(paths::DirKind::Data) / "push-journal.jsonl"; }

std::expected<void, std::string> note_handed_over(const std::vector<HandOver>& files) {
  if (files.empty()) return {};
  return append_entry(handover_entry(files), true);
}

std::expected<void, std::string> note_push(const Push& push) {
  json entry = {{"after", push.after},
                {"files", push.files},
                {"gbrain", push.gbrain},
                {"push", push.session},
                {"run", run_token()}};
  if (push.retries) entry["retries"] = *push.retries;
  return append_entry(entry, true);
}

void note_recorded(std::string_view file) { static_cast<void>(append_entry({{"recorded", file}}, false)); }

void note_ended(std::uint64_t session) {
  static_cast<void>(append_entry({{"ended", session}, {"run", run_token()}}, false));
}

void note_cancelled(std::string_view file) { static_cast<void>(append_entry({{"cancelled", file}}, false)); }

namespace {

// The length of the whole lines of `bytes`: a last line without its line feed is no note, it was
// being written or was torn.
std::size_t whole_lines(std::string_view bytes) {
  const auto end = bytes.rfind('\n');
  return end == std::string_view::npos ? 0 : end + 1;
}

// Holding the journal lock.
std::optional<std::pair<Fold, std::size_t>> read_fold() {
  std::string bytes;
  if (core::read_file(journal_path(), bytes) != core::ReadOutcome::ok) return std::nullopt;
  Fold fold;
  const std::size_t whole = whole_lines(bytes);
  for (const auto line : core::utf8::split_lines(std::string_view(bytes).substr(0, whole))) {
    if (auto entry = core::parse_json_text(line)) fold.take(*entry);
  }
  return std::pair{std::move(fold), whole};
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
  std::string compacted = keep.empty() ? std::string() : core::to_json_text(handover_entry(keep)) + "\n";
  // What was appended since the fold, as whole lines: a torn tail carried over would be glued to
  // the line that comes next.
  const std::size_t whole = whole_lines(bytes);
  if (length < whole) compacted.append(bytes, length, whole - length);
  if (compacted.empty()) {
    if (::unlink(journal_path().c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
    return {};
  }
  return core::write_file_atomically(journal_path(), compacted, journal_mode);
}

}  // namespace parloom::push_journal
