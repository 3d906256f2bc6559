// The capture pipeline: capture sessions with their event readers, decisions, retries, voice memos
// and shared text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/push_journal.h"
#include "core/app_handle.h"
#include "core/environment.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/time_limits.h"

namespace parloom::pipeline {

// The decisions of one capture session go to its engine one at a time, in the order they were
// handed out under the Pipeline lock, so a slow write never lets a later decision overtake it.
struct DecisionQueue {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  // A write ran out of time and may have left half a line: nothing more goes to this engine.
  bool broken = false;
};

// A running capture session or retry. Its stdout belongs to the reader thread; its stdin (capture
// sessions only) takes the decisions.
struct RunningChild {
  core::ChildProcess process;
  std::shared_ptr<DecisionQueue> decisions = std::make_shared<DecisionQueue>();
  // Previewed files still waiting for their decision, in the order the engine showed them; the
  // engine reads each decision for the oldest of them.
  std::deque<std::string> awaiting_decision;
  // The knowledge bases of decisions sent before their preview was read, in order.
  std::deque<std::string> early_profiles;
  // The knowledge base chosen with each file's decision; "" for the session's target.
  std::map<std::string, std::string> chosen_profiles;
  // The session's target as resolved at its start, which the settings may drop while it runs.
  std::string target;
  // Why the session was ended from Parloom's side; the files without a decision failed for it.
  std::optional<std::string> failure;
};

// Engine children of capture sessions and retries by session id. The mutex is held for one map
// operation at a time, never while output is read or a child is awaited.
struct Pipeline {
  std::mutex mutex;
  std::map<std::uint64_t, RunningChild> children;
  // Sessions whose engine is still being started, with whether a cancel came meanwhile.
  std::map<std::uint64_t, bool> starting;
  std::atomic<std::uint64_t> next_id{1};
};

// ---- capture sessions -------------------------------------------------------------------------

using nlohmann::json;

// Transcript path -> the voice memo it was made from.
using TranscriptMap = std::map<std::string, std::string>;

// What goes to the engine once the voice memos of a request are dealt with.
struct SessionFiles {
  std::vector<std::string> paths;  // to push, in order, transcripts in place of their memos
  TranscriptMap transcripts;
  struct FailedMemo {
    std::string path;
    std::string reason;
  };
  std::vector<FailedMemo> failed_memos;
};

// Whether a file is a voice memo, which goes to the engine as its transcript.
bool is_voice_memo(std::string_view path);
// The transcript of one voice memo (path, the settings' `language`), or why there is none; the
// local transcription server makes it, so whoever runs that server hands this in.
using MemoTranscriber =
    std::function<std::expected<std::string, std::string>(const std::string& memo, std::string_view language)>;
// The files of a start with every voice memo transcribed: transcripts in the memos' places, or
// the memo among the failed ones with its reason. One memo after the other, on this thread.
SessionFiles transcribe_memos(const MemoTranscriber& transcribe, const std::vector<std::string>& files);

// The last path component (invalid UTF-8 replaced), or the whole text when there is none.
std::string file_display_name(std::string_view path);

// Starts a capture session: one engine run with "--app-events" over the files. The session id, or
// the error text when the engine cannot be started. `target`: the knowledge base to push to;
// none or "" for the default one; a target that is no longer configured is refused.
std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        const std::vector<std::string>& files,
                                                        bool no_confirm,
                                                        std::optional<std::string> target);
std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        SessionFiles files, bool no_confirm,
                                                        std::optional<std::string> target);

// Gives a session its id and registers its start, so a cancel that comes before the engine runs
// still ends it (aborted). Every begun start goes on with spawn_session or retry_push, or is
// abandoned.
std::uint64_t begin_start(Pipeline& pipeline);
void abandon_start(Pipeline& pipeline, std::uint64_t session);
// spawn_session for a start begun with begin_start.
std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        std::uint64_t session, SessionFiles files,
                                                        bool no_confirm,
                                                        std::optional<std::string> target);

// A session for the files a page or a watch folder hands over, begun with begin_start: a target
// that is no longer configured is refused before any voice memo is transcribed; then the memos
// are transcribed and the session starts as with spawn_session.
std::expected<std::uint64_t, std::string> push_files(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t session,
                                                     const MemoTranscriber& transcribe,
                                                     const std::vector<std::string>& files,
                                                     bool no_confirm, std::optional<std::string> target);

// A retry's session: the first outcome the engine reports for `file` takes the place of the failed
// record `history_id` in one write, so that a kill at any moment leaves exactly one of them.
struct Replacing {
  std::string file;
  std::uint64_t history_id = 0;
};

// The body of every reader thread: forwards the session's events as "engine-event" with
// "session" set, records every outcome in the history, notifies pushed files, and ends the
// session (unfinished files recorded as skipped, child taken out and reaped, `before_end` run,
// end event emitted, transcripts deleted). Owns and closes `stdout_fd`. `target`: what the
// records give as "gbrain" unless a decision chose another knowledge base.
void read_events(core::AppHandle& app, const std::shared_ptr<Pipeline>& pipeline,
                 std::uint64_t session, int stdout_fd, TranscriptMap transcripts,
                 std::string target, std::optional<Replacing> replacing = std::nullopt,
                 std::function<void()> before_end = nullptr);

// Kills the child of one session, or of every session and retry when `session` is none. The
// readers then end the sessions.
void cancel_session(Pipeline& pipeline, std::optional<std::uint64_t> session);

// The user cancelled these files in the push queue: the hand-overs noted for them go, so that
// no later start offers them again.
void cancel_handed_over(const std::vector<std::string>& files);

// ---- decisions, retry and shared text ---------------------------------------------------------

// The user's decision on one previewed file; absent corrections are sent as their defaults.
struct Decision {
  std::string decision;  // "push" or "skip"
  std::optional<std::string> context;
  std::optional<std::string> content;
  std::optional<std::string> push_type;
  std::optional<std::string> entity_name;
  std::optional<bool> priority;
  std::optional<std::string> gbrain_profile;
};

// The decision line: compact JSON, keys sorted, ended by a line feed.
std::string decision_line(const Decision& decision);

// Sends a decision to the session's engine. The write happens outside the Pipeline lock and
// gives up after `limit`, so a stalled engine never holds up a cancel or other commands.
std::expected<void, std::string> confirm_decision(Pipeline& pipeline, std::uint64_t session,
                                                  const Decision& decision,
                                                  std::chrono::milliseconds limit = core::limits::decision_write);

// Pushes a failed history record again, as a session of its own. The new session id; the error
// "retry_unavailable" when the record holds no retry data.
std::expected<std::uint64_t, std::string> retry_push(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t history_id);
// retry_push for a start begun with begin_start.
std::expected<std::uint64_t, std::string> retry_push(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t session, std::uint64_t history_id);

// What a push's record says when Parloom ended while its engine ran: the engine may have pushed
// the note all the same.
std::string unknown_outcome_text();

// Records each file of pushes an earlier run left without a record as failed, with
// unknown_outcome_text, as that push's record; a retry's record takes the place of the one it
// retried, and a shared text's offers no retry. The files whose record could not be written (a
// full disk): their notes must stay for a later start.
std::set<std::string> record_unknown_outcomes(const std::vector<push_journal::Push>& pushes);

// Pushes a piece of shared text into the default knowledge base, as a push numbered in
// `pipeline`; reports every outcome itself (history, "engine-event", a notification on failure).
// `kept` is called once the text is kept here, by its push's note or its failure's record: only
// then may the place it came from let it go. Blocks until the engine has ended.
void push_shared_text(core::AppHandle& app, Pipeline& pipeline, std::string_view text,
                      const std::function<void()>& kept = {});

// Records, forwards and notifies a shared text that could not be pushed.
void report_shared_text_failure(core::AppHandle& app, std::string_view label,
                                std::string_view name, std::string_view error);

// The commands start_session, start_auto_session, cancel_session, confirm_decision, retry_push:
// sessions in `pipeline`, voice memos made text by `transcribe`. cancel_session with "files"
// (the files the user cancelled in the push queue) is about those files alone and ends no
// session; without it, it ends the session "session", or every one when that is null.
std::vector<core::ipc::Command> commands(std::shared_ptr<Pipeline> pipeline, MemoTranscriber transcribe);

}  // namespace parloom::pipeline
