// Notes of what is under way between a push and its record, kept durably in push-journal.jsonl
// of the data directory: the files a watch folder hands to an auto-push, and every push just
// before its engine starts. Parloom can be killed at any moment while an engine (in a process
// group of its own) goes on pushing; a note without its record then tells the next start what
// no record does. While the application runs the journal is only appended to, so a note or its
// clearing costs one short write however many came before; at start it is folded into the
// notes still open and compacted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parloom::push_journal {

// A file handed over by a watch folder for the base `gbrain` ("" for the default one). `after`:
// the number of history lines when it was noted; only a record on a later line is its outcome.
struct HandOver {
  std::string file;
  std::string gbrain;
  std::uint64_t after = 0;
  bool operator==(const HandOver&) const = default;
};

// What the engine of this process's `session` is about to push: `files`, as their records will
// name them (all of a run that pushes without asking, or the one file of a decision to push).
// `retries`: the history id of the failed record a retry is to take the place of.
struct Push {
  std::uint64_t session = 0;
  std::vector<std::string> files;
  std::string gbrain;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> retries;
  bool operator==(const Push&) const = default;
};

// What the journal holds open: hand-overs and pushes (with their files that no record cleared),
// in the order they were noted, and the journal's length in bytes that was read.
struct Open {
  std::vector<HandOver> handovers;
  std::vector<Push> pushes;
  std::uint64_t length = 0;
};

std::filesystem::path journal_path();

// Both are on the disk when they answer: nothing is to leave its folder, and no engine to start,
// unless its note could be written. The error is the system's text.
std::expected<void, std::string> note_handed_over(const std::vector<HandOver>& files);
std::expected<void, std::string> note_push(const Push& push);

// A record for `file` was written: it clears every note of the file taken before. Not synced: a
// clearing lost with the machine leaves a note whose record the history still shows.
void note_recorded(std::string_view file);
// The engine of `session` has ended and its reader has written the records of everything it
// reported: a session whose record could not be written is not to be noted as ended, so that
// the next start tells what became of its files.
void note_ended(std::uint64_t session);
// The user cancelled the handed-over `file` in the push queue: its hand-over note goes. A push
// of it that was noted stays open until its record.
void note_cancelled(std::string_view file);

// Whether a push that retries the record `record` is noted, by this process or an earlier one,
// with neither the record of its file nor its end: a retry still running, or one whose outcome
// could not be written.
bool retry_under_way(std::uint64_t record);

// The notes still open, but for the pushes of this process, which are under way; a journal that
// cannot be read holds none.
Open read_open();

// Replaces the journal by the hand-overs `keep`, followed by whatever was appended after the
// first `length` bytes that `read_open` folded (by threads that started meanwhile).
std::expected<void, std::string> compact(const std::vector<HandOver>& keep, std::uint64_t length);

}  // namespace parloom::push_journal
