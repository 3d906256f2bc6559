// Notes of what is under way between a push and its record, kept durably in push-journal.jsonl
// of the data directory: the files a watch folder hands to an auto-push, and every push just
// before its engine starts. Parloom can be killed at any moment while an engine (in a process
// group of its own) goes on pushing; a note without its record then tells the next start what
// no record does. A note belongs to one push and only that push's record closes it: a file
// pushed twice is two notes, and neither closes the other. While the application runs the
// journal is only appended to, so a note or its closing costs one short write however many came
// before; at start it is folded into the notes still open and compacted.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parloom::push_journal {

// One push: the run of Parloom that made it (each process has its own) and its number there, the
// session's id.
struct PushId {
  std::string run;
  std::uint64_t number = 0;
  auto operator<=>(const PushId&) const = default;
};

// The push `number` of this process.
PushId own(std::uint64_t number);
bool is_own(const PushId& push);

// A file handed over for the base `gbrain` ("" for the default one) to the push `push`: a watch
// folder's auto-push, or the push queue's session that took over a file offered at a start. None:
// noted by an earlier version, which named the file alone. `after`: the number of history lines
// when it was noted; for such a note, only a record on a later line is its outcome.
struct HandOver {
  std::string file;
  std::string gbrain;
  std::uint64_t after = 0;
  std::optional<PushId> push;
  bool operator==(const HandOver&) const = default;
};

// What the engine of a push is about to push: `files`, as their records will name them (all of a
// run that pushes without asking, or the one file of a decision to push, or the label of a
// shared text). `retries`: the history id of the failed record a retry is to take the place of.
struct Push {
  PushId id;
  std::vector<std::string> files;
  std::string gbrain;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> retries;
  bool shared_text = false;
  bool operator==(const Push&) const = default;
};

// The history line a record of `file` was about to take, for `push` (none: a record of no push),
// and whether its closing followed, once it was written.
struct Recording {
  std::optional<PushId> push;
  std::string file;
  bool closed = false;
  bool operator==(const Recording&) const = default;
};

// A push that had a note of a file open when an earlier version closed a note of that file by
// its path alone, and whether it has ended since.
struct Candidate {
  PushId push;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> retries;
  bool ended = false;
  bool operator==(const Candidate&) const = default;
};

// A closing of an earlier version, which named the file alone: the record of `file` it followed
// is the outcome of one of `candidates` or of none, in the order they were noted, a push once for
// each of its notes of the file then open.
struct PathClosing {
  std::string file;
  std::vector<Candidate> candidates;
  bool operator==(const PathClosing&) const = default;
};

// What the journal holds open: hand-overs and pushes (with their files that no record of theirs
// closed), in the order they were noted, this process's own among them; the line each record
// was about to take, by line, where a later claim of a line counts over an earlier one; the
// closings by path alone, in order; and the journal's length in bytes that was read.
struct Open {
  std::vector<HandOver> handovers;
  std::vector<Push> pushes;
  std::map<std::uint64_t, Recording> recordings;
  std::vector<PathClosing> path_closings;
  std::uint64_t length = 0;
};

std::filesystem::path journal_path();

// Both are on the disk when they answer: nothing is to leave its folder, and no engine to start,
// unless its note could be written. The error is the system's text.
std::expected<void, std::string> note_handed_over(const std::vector<HandOver>& files);
std::expected<void, std::string> note_push(const Push& push);

// A record of `file` is about to be written on history line `line`, for `push` when it is a
// push's: should Parloom be killed before its closing, the next start finds it there.
void note_recording(std::string_view file, std::uint64_t line, const std::optional<PushId>& push);
// The record of `file` for `push` was written: it closes that push's note of the file and the
// hand-over of the file to it. Not synced: a closing lost with the machine leaves a note whose
// record the history still shows.
void note_recorded(std::string_view file, const PushId& push);
// The engine of `push` has ended and its reader has written the records of everything it
// reported: a push whose record could not be written is not to be noted as ended, so that the
// next start tells what became of its files.
void note_ended(const PushId& push);

// The hand-overs a start offers in the push queue, for the session that takes each over and for
// the user's cancel.
void offered(const std::vector<HandOver>& handovers);
// The offered hand-overs among `files` that no push took over yet go to `push`, with `after`
// history lines; noted durably before the push starts.
std::expected<void, std::string> note_taken_over(const PushId& push, const std::vector<std::string>& files,
                                                 std::uint64_t after);
// The user cancelled the offered `file` in the push queue: its hand-over goes. A push of it that
// was noted stays open until its record.
void note_cancelled(std::string_view file);

// Whether a push that retries the record `record` is noted, by this process or an earlier one,
// with neither its own record of its file nor its end: a retry still running, or one whose outcome
// could not be written.
bool retry_under_way(std::uint64_t record);

// The notes still open; a journal that cannot be read holds none.
Open read_open();

// Replaces the journal by the hand-overs `keep` and this process's notes still open among the
// first `length` bytes that `read_open` folded, followed by whatever was appended after them (by
// threads that started meanwhile).
std::expected<void, std::string> compact(const std::vector<HandOver>& keep, std::uint64_t length);

}  // namespace parloom::push_journal
