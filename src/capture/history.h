// The push history: one JSON line per outcome of a push in history.jsonl of the data directory.
// Lines are only ever appended; a delete marks its line in place, so a record's id (its line
// number) never changes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/push_journal.h"
#include "core/ipc.h"

namespace parloom::history {

using nlohmann::json;
// Records in list form keep their members in the order of their line.
using ListRecord = nlohmann::ordered_json;

// history.jsonl in the data directory. While it is missing, the earlier tool's history is copied
// in its place first (under the history lock, so a copy never truncates a fresh append).
std::filesystem::path history_path();

// The earlier tool's history file: "de.halvard.ferrydock/history.jsonl" beside the data directory.
std::filesystem::path legacy_history_path();

// The event's value for `key` when it has one other than null, else the preview's (null when the
// preview lacks it), else null.
json field(const json& event, const json* preview, std::string_view key);

// The stored form of one outcome, keys sorted: aborted, chars, content, error, file, gbrain,
// method, name, retry, slug, status, ts.
json make_record(const json& event, const json* preview, std::string_view gbrain,
                 std::uint64_t ts_ms);

// Records one outcome; whether it was written. `of`: the push whose outcome it is, whose notes
// of the file it closes (and no other push's). The push itself is not affected by a record that
// cannot be written, but what noted the push must then stay noted.
bool append(const json& event, const json* preview, std::string_view gbrain,
            const std::optional<push_journal::PushId>& of = std::nullopt);

// Records one outcome in place of the record with id `replaced`: the old line is marked deleted
// and the new one added in one replacement of the file, so that no moment shows both. When that
// cannot be written (a full disk), the outcome is appended alone, naming the record it replaces
// ("replaces": id), which every reader then takes as deleted. Whether either was written.
bool append_replacing(const json& event, const json* preview, std::string_view gbrain,
                      std::uint64_t replaced, const std::optional<push_journal::PushId>& of = std::nullopt);

// Every record in list form (without "content" and "retry", with "id", "has_content" and
// "has_retry"), newest first, as one JSON array. Blank, broken, non-object and deleted lines are
// left out.
ListRecord get_history();

// How many records of get_history have the text `status` as their "status", counted without
// building the list.
std::uint64_t count_with_status(std::string_view status);

// The same list as the JSON texts of its records, as the pages receive it (get_history reads the
// whole file on every call, for callers in the backend). The texts of the lines
// read so far are kept between calls while the file only grows, so a call reads only what was
// appended since the last one; a file that was cut short, rewritten or replaced is read anew.
core::ipc::ListText get_history_text();

// The record with this id plus "id", deleted ones included (a replaced one reads as deleted);
// none for a missing or broken line.
std::optional<json> get_history_entry(std::uint64_t id);

// Marks the record's line as deleted ("deleted": true) and replaces the file whole.
std::expected<void, std::string> delete_history_entry(std::uint64_t id);

// ---- notes of what is under way ----------------------------------------------------------------
// A file that a watch folder hands to an auto-push, from before it leaves the folder until its
// record is written, with the base it goes to ("" for the default one).
struct HandedOver {
  std::string file;
  std::string gbrain;
  bool operator==(const HandedOver&) const = default;
};

// Notes durably in the push journal that `files` are handed over to the push of `session`, beside
// those noted before. That push's record of a file closes its note.
std::expected<void, std::string> note_handed_over(std::uint64_t session, const std::vector<HandedOver>& files);

// Notes durably that the engine of `session` is about to push `files` (as their records will
// name them) into `gbrain`; `retries`: the failed record a retry takes the place of. The
// session's record of each file closes its part, the end of the session's reader the rest. The
// error is the system's, or `retry_under_way_text` for a retry of a record whose retry is still
// under way (noted without its record or its end), which is not noted.
std::expected<void, std::string> note_push(std::uint64_t session, const std::vector<std::string>& files,
                                           std::string_view gbrain, std::optional<std::uint64_t> retries);
inline constexpr std::string_view retry_under_way_text =
    "Dieser Push wird schon erneut gesendet, oder sein Ergebnis steht noch nicht im Verlauf";

// The same for a shared text, recorded under `label`: its text lives nowhere else, so an outcome
// that never came is told without a retry.
std::expected<void, std::string> note_shared_text(std::uint64_t push, const std::string& label,
                                                  std::string_view gbrain);

// The files of `files` that a start offered in the push queue go to the session that pushes them
// now: noted durably before it starts, so that its record, and no other push's, closes them.
std::expected<void, std::string> note_taken_over(std::uint64_t session, const std::vector<std::string>& files);

// The reader of `session` has recorded everything its engine reported and the engine has ended.
void push_ended(std::uint64_t session);

// What an earlier run left under way: the hand-overs to offer again (neither recorded nor their
// push's outcome to tell) and the pushes whose files have no record of theirs, and how much of
// the journal that was read from (for its compaction). None while the history cannot be read.
struct Unfinished {
  std::vector<push_journal::HandOver> handovers;
  std::vector<push_journal::Push> pushes;
  std::uint64_t journal_length = 0;
};
std::optional<Unfinished> unfinished();

// The commands get_history, get_history_entry and delete_history_entry.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::history
