// Around capture sessions: the user's decisions, the retry of a failed push and shared text;
// and the pipeline's commands.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/history.h"
#include "capture/pipeline.h"
#include "capture/pipeline_internal.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/private_temp.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::pipeline {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string system_text(int error_number) { return std::strerror(error_number); }

constexpr std::string_view inactive_text = "Session nicht (mehr) aktiv";

struct WriteFailure {
  std::string text;
  bool timed_out = false;
};

// Writes all of `data` to a pipe, giving up after `limit` when the reader does not take it.
std::expected<void, WriteFailure> write_with_limit(int fd, std::string_view data,
                                                   std::chrono::milliseconds limit) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(WriteFailure{system_text(errno)});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(WriteFailure{settings::timeout_text(limit), true});
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, core::poll_wait(left));
  }
  return {};
}

// Under the Pipeline lock: a handle of the session's stdin of its own, the decision's place in
// the session's order, and the previewed file it decides.
struct DecisionSlot {
  int fd = -1;
  std::uint64_t ticket = 0;
  std::shared_ptr<DecisionQueue> queue;
  std::optional<std::string> file;
  std::string target;
};

std::expected<DecisionSlot, std::string> reserve_decision(Pipeline& pipeline, std::uint64_t session,
                                                          const Decision& decision) {
  std::lock_guard lock(pipeline.mutex);
  const auto it = pipeline.children.find(session);
  if (it == pipeline.children.end() || it->second.failure) return std::unexpected(std::string(inactive_text));
  RunningChild& child = it->second;
  if (child.process.stdin_fd() < 0) return std::unexpected("kein stdin am Kindprozess");
  const int fd = ::fcntl(child.process.stdin_fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_text(errno));
  // The engine takes decisions in the order it showed its previews: this one is the oldest's,
  // or, before the reader has seen that preview, the next one's.
  std::optional<std::string> file;
  std::string profile = decision.gbrain_profile.value_or("");
  if (!child.awaiting_decision.empty()) {
    file = std::move(child.awaiting_decision.front());
    child.awaiting_decision.pop_front();
    child.chosen_profiles[*file] = std::move(profile);
  } else {
    child.early_profiles.push_back(std::move(profile));
  }
  return DecisionSlot{fd, child.decisions->next_ticket++, child.decisions, std::move(file), child.target};
}

// A push goes to the engine only once it is noted, so that a kill right after it is known at the
// next start. A decision that comes before the reader saw its preview has no file to note.
std::expected<void, std::string> note_decided_push(std::uint64_t session, const Decision& decision,
                                                   const DecisionSlot& slot) {
  if (decision.decision != "push" || !slot.file) return {};
  const std::string chosen = decision.gbrain_profile.value_or("");
  return history::note_push(session, {*slot.file}, chosen.empty() ? slot.target : chosen, std::nullopt);
}

// A decision that could not be written whole leaves the engine's input unusable: the session
// ends, and every file it has not decided yet (this one too) fails with the write's error.
void end_after_failed_write(Pipeline& pipeline, std::uint64_t session,
                            const std::optional<std::string>& file, const std::string& error) {
  std::lock_guard lock(pipeline.mutex);
  const auto it = pipeline.children.find(session);
  if (it == pipeline.children.end()) return;
  if (file) it->second.chosen_profiles.erase(*file);
  it->second.early_profiles.clear();
  if (!it->second.failure) it->second.failure = error;
  it->second.process.kill_group();
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The history record's "file" put into its retry data, as the engine needs it.
json retry_record(const json& entry) {
  json retry = entry["retry"];
  if (retry.is_object()) retry["file"] = entry.value("file", json(nullptr));
  return retry;
}

std::string text_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The retry file "retry-{id}.json" in a folder of its own, "parloom-retry-<random>", made new in
// the process's private temporary folder, so no other program can have placed or linked it.
std::expected<fs::path, std::string> write_retry_file(std::uint64_t history_id, const json& record) {
  auto dir = core::private_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto folder = core::create_private_dir(*dir, "parloom-retry-");
  if (!folder) return std::unexpected(folder.error());
  const fs::path path = *folder / ("retry-" + std::to_string(history_id) + ".json");
  if (auto written = core::write_file_atomically(path, core::to_json_text(record), 0600); !written) {
    ::rmdir(folder->c_str());
    return std::unexpected(written.error());
  }
  return path;
}

// The retry file goes with its folder.
void remove_retry_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
  ::rmdir(path.parent_path().c_str());
}

constexpr std::string_view shared_text_name = "Geteilter Text";

// The session's own target, or nothing when the session is no longer running.
std::optional<std::string> session_target(Pipeline& pipeline, std::uint64_t session) {
  std::lock_guard lock(pipeline.mutex);
  const auto it = pipeline.children.find(session);
  if (it == pipeline.children.end()) return std::nullopt;
  return it->second.target;
}

// A push goes into a base the settings still hold or not at all; the preview keeps waiting.
// Without a choice the session's own target is checked only for a push: the engine would send
// it to the URL it was started with, even after the base left the settings.
std::expected<void, std::string> check_push_target(Pipeline& pipeline, std::uint64_t session,
                                                   const Decision& decision) {
  std::string target = decision.gbrain_profile.value_or("");
  if (core::utf8::trim(target).empty()) {
    if (decision.decision != "push") return {};
    const auto own = session_target(pipeline, session);
    // A session that has ended answers as such when the decision is reserved.
    if (!own || core::utf8::trim(*own).empty()) return {};
    target = *own;
  }
  if (auto known = settings::change_target(settings::load(), target); !known) {
    return std::unexpected(known.error());
  }
  return {};
}

}  // namespace

std::string decision_line(const Decision& d) {
  const json line = {{"content", d.content.value_or("")},
                     {"context", d.context.value_or("")},
                     {"decision", d.decision},
                     {"entity_name", d.entity_name.value_or("")},
                     {"gbrain_profile", d.gbrain_profile.value_or("")},
                     {"priority", d.priority.value_or(false)},
                     {"push_type", d.push_type.value_or("note")}};
  return core::to_json_text(line) + "\n";
}

std::expected<void, std::string> confirm_decision(Pipeline& pipeline, std::uint64_t session,
                                                  const Decision& decision,
                                                  std::chrono::milliseconds limit) {
  if (auto target = check_push_target(pipeline, session, decision); !target) return target;
  const std::string line = decision_line(decision);
  auto slot = reserve_decision(pipeline, session, decision);
  if (!slot) return std::unexpected(slot.error());
  DecisionQueue& queue = *slot->queue;
  std::unique_lock turn(queue.mutex);
  queue.turn.wait(turn, [&] { return queue.serving == slot->ticket; });
  const bool after_broken_write = queue.broken;
  const auto noted = after_broken_write ? std::expected<void, std::string>() : note_decided_push(session, decision, *slot);
  std::expected<void, WriteFailure> written =
      after_broken_write ? std::unexpected(WriteFailure{std::string(inactive_text)})
      : !noted           ? std::unexpected(WriteFailure{noted.error()})
                         : write_with_limit(slot->fd, line, limit);
  // A push that cannot be noted is not sent: the engine is waiting for a decision it never gets.
  if (!written && (written.error().timed_out || after_broken_write || !noted)) {
    queue.broken = true;
    // Still in turn, so no later decision of this session can slip in before the end.
    end_after_failed_write(pipeline, session, slot->file, written.error().text);
  }
  ++queue.serving;
  turn.unlock();
  queue.turn.notify_all();
  ::close(slot->fd);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

namespace {

// The failed record `history_id` with its retry data, or why it cannot be retried.
std::expected<json, std::string> retryable_entry(std::uint64_t history_id) {
  auto entry = history::get_history_entry(history_id);
  // A record that is gone from the list (deleted, or replaced by a later outcome) is no more
  // there to retry than one that never was.
  if (!entry || (entry->is_object() && entry->value("deleted", json()) == true)) {
    return std::unexpected("Verlaufseintrag nicht gefunden");
  }
  if (!entry->is_object() || entry->value("status", json()) != "failed") {
    return std::unexpected("Nur fehlgeschlagene Pushes koennen erneut gesendet werden");
  }
  if (entry->value("retry", json()).is_null()) return std::unexpected("retry_unavailable");
  return std::move(*entry);
}

std::expected<std::uint64_t, std::string> start_retry(core::AppHandle& app,
                                                      const std::shared_ptr<Pipeline>& pipeline,
                                                      std::uint64_t session, std::uint64_t history_id) {
  const auto entry = retryable_entry(history_id);
  if (!entry) return std::unexpected(entry.error());

  // The record names the base the file was meant for; a retry goes there or nowhere.
  const settings::Settings settings = settings::load();
  const auto target = settings::change_target(settings, text_member(*entry, "gbrain"));
  if (!target) return std::unexpected(target.error());
  const std::string file = text_member(*entry, "file");
  const auto env = settings::env_for_file_targeted(settings, file, *target);
  if (!env) return std::unexpected(env.error());
  json retry = retry_record(*entry);
  // A voice memo never goes to the engine, and its transcript went with the session: the retry
  // pushes the transcript the record keeps, from a file of its own, under the memo's name.
  TranscriptMap transcripts;
  if (is_voice_memo(file) && retry.is_object()) {
    const std::string transcript = text_member(*entry, "content");
    if (transcript.empty()) return std::unexpected("retry_unavailable");
    auto written = write_transcript(file, transcript);
    if (!written) return std::unexpected(written.error());
    retry["file"] = *written;
    transcripts.emplace(*written, file);
  }
  auto retry_file = write_retry_file(history_id, retry);
  if (!retry_file) {
    delete_transcripts(transcripts);
    return std::unexpected(retry_file.error());
  }

  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.insert(launch.argv.end(), {"--app-events", "--repush", retry_file->string()});
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;
  settings::apply_run_env(launch, *env);

  const auto discard_file = [path = *retry_file] { remove_retry_file(path); };
  // Killed while the engine pushes, Parloom must not leave the old record offered for one more.
  // The note also keeps a second retry of the record out while this one runs; one that ended
  // since the record was read has replaced it, which the look after the note finds.
  const auto give_up = [&](std::string error) -> std::expected<std::uint64_t, std::string> {
    discard_file();
    delete_transcripts(transcripts);
    return std::unexpected(std::move(error));
  };
  if (auto noted = history::note_push(session, {file}, *target, history_id); !noted) return give_up(noted.error());
  if (auto still = retryable_entry(history_id); !still) {
    history::push_ended(session);
    return give_up(still.error());
  }
  auto child = core::ChildProcess::spawn(launch);
  if (!child) {
    history::push_ended(session);
    return give_up(start_failure_text(child.error()));
  }
  // The failed record leaves the history only when the new run reports the file itself, in the
  // same write as the new record.
  auto started = start_reader(app, pipeline, session, std::move(*child), transcripts, *target,
                              Replacing{.file = file, .history_id = history_id}, discard_file);
  if (!started) {
    history::push_ended(session);
    return give_up(started.error());
  }
  return session;
}

}  // namespace

std::expected<std::uint64_t, std::string> retry_push(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t history_id) {
  return retry_push(app, pipeline, begin_start(*pipeline), history_id);
}

std::expected<std::uint64_t, std::string> retry_push(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t session, std::uint64_t history_id) {
  auto started = start_retry(app, pipeline, session, history_id);
  if (!started) abandon_start(*pipeline, session);
  return started;
}

std::string unknown_outcome_text() {
  return "Parloom wurde beendet, bevor das Ergebnis dieses Pushs kam. Die Notiz ist womöglich schon im "
         "Gbrain — sieh dort nach, bevor du sie erneut sendest.";
}

std::set<std::string> record_unknown_outcomes(const std::vector<push_journal::Push>& pushes) {
  std::set<std::string> unrecorded;
  for (const auto& push : pushes) {
    for (const auto& file : push.files) {
      // A shared text has no file to send again: its record offers no retry.
      const json event = {{"error", unknown_outcome_text()},
                          {"event", "failed"},
                          {"file", file},
                          {"name", push.shared_text ? std::string(shared_text_name) : file_display_name(file)}};
      const bool written = push.retries && push.files.size() == 1
                               ? history::append_replacing(event, nullptr, push.gbrain, *push.retries, push.id)
                               : history::append(event, nullptr, push.gbrain, push.id);
      if (!written) unrecorded.insert(file);
    }
  }
  return unrecorded;
}

namespace {

// Records, forwards and notifies a shared text that could not be pushed; `of`: its push, when it
// got that far. Whether the record was written.
bool report_failed_shared_text(core::AppHandle& app, std::string_view label, std::string_view name,
                               std::string_view error, const std::optional<push_journal::PushId>& of) {
  const json event = {{"error", error}, {"event", "failed"}, {"file", label}, {"name", name}};
  const bool recorded = history::append(event, nullptr, "", of);
  app.emit_all(engine_event, event);
  notify::notify(app, "Parloom", "Teilen fehlgeschlagen: " + std::string(error), true);
  return recorded;
}

}  // namespace

void report_shared_text_failure(core::AppHandle& app, std::string_view label,
                                std::string_view name, std::string_view error) {
  report_failed_shared_text(app, label, name, error, std::nullopt);
}

void push_shared_text(core::AppHandle& app, Pipeline& pipeline, std::string_view text,
                      const std::function<void()>& kept) {
  const std::string label = "shared-text-" + std::to_string(now_ms());
  // Numbered as the sessions are, so that its note and its record are its own. Its one record
  // closes its note.
  const auto push = push_journal::own(pipeline.next_id.fetch_add(1));
  const auto keep = [&] {
    if (kept) kept();
  };
  // Its failure's record is all that is left of a text that never reached its note.
  const auto fail = [&](const std::string& error) {
    if (report_failed_shared_text(app, label, shared_text_name, error, push)) keep();
  };
  const settings::Settings settings = settings::load();
  // The record names the base the text goes to, also while the default names none configured.
  const std::string target = settings::change_target(settings, "").value_or(settings.default_gbrain);
  const auto env = settings::env_for_gbrain(settings, target);
  if (!env) return fail(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.push_back("--push-shared");
  settings::apply_run_env(launch, *env);
  const auto limit = core::limits::one_shot(settings.claude_timeout);

  // The engine goes on pushing when Parloom is killed or quits meanwhile: the next start must
  // learn of the push.
  if (auto noted = history::note_shared_text(push.number, label, target); !noted) return fail(noted.error());
  // From its note on, a kill leaves the text told at the next start: its file has done its work.
  keep();
  // The text is fed while both outputs are drained, so an engine that answers before it has
  // read everything cannot stall the push; one that stops reading has not taken the text.
  const auto result =
      core::run(launch, {.input = std::string(text), .time_limit = limit, .end_on_input_error = true});
  if (!result) return fail("Engine-Start fehlgeschlagen: " + system_text(result.error().error_number));
  if (result->ended_for) return fail(*result->ended_for);
  if (result->input_error) return fail(system_text(*result->input_error));
  if (result->timed_out) return fail(settings::timeout_text(limit));
  if (!result->status.success()) {
    const std::string reason(core::utf8::trim(core::utf8::lossy(result->err)));
    return fail(reason.empty() ? "Teilen fehlgeschlagen (unbekannter Fehler)" : reason);
  }
  const json event = {{"chars", core::utf8::length(core::utf8::lossy(text))},
                      {"event", "pushed"},
                      {"file", label},
                      {"name", shared_text_name}};
  history::append(event, nullptr, target, push);
  app.emit_all(engine_event, event);
}

std::vector<core::ipc::Command> commands(std::shared_ptr<Pipeline> pipeline, MemoTranscriber transcribe) {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  using Files = std::vector<std::string>;
  // Starts and decisions wait for children, so they answer from a worker; a start is registered
  // on the UI thread first, so that a cancel sent right after it ends it. A cancel only signals
  // and stays on the UI thread.
  // `targeted`: the start takes an optional "profile", the knowledge base to push into.
  const auto start = [&pipeline, &transcribe](bool no_confirm, bool targeted) {
    return [no_confirm, targeted, pipeline, transcribe](const Args& args, Context& context) -> core::ipc::Work {
      auto files = args.required<Files>("files");
      auto profile = targeted ? args.optional<std::string>("profile") : std::nullopt;
      const std::uint64_t session = begin_start(*pipeline);
      return [&app = context.app, pipeline, transcribe, session, files = std::move(files), no_confirm,
              profile = std::move(profile)]() -> Answer {
        return core::ipc::answer_from(push_files(app, pipeline, session, transcribe, files, no_confirm, profile));
      };
    };
  };
  return {
      {"start_session", Mode::sync, true, nullptr, nullptr, start(false, false)},
      {"start_auto_session", Mode::sync, true, nullptr, nullptr, start(true, true)},
      {"cancel_session", Mode::sync, false,
       [pipeline](const Args& args, Context&) -> Answer {
         const auto session = args.optional<std::uint64_t>("session");
         if (const auto files = args.optional<Files>("files")) {
           cancel_handed_over(*files);
         } else {
           cancel_session(*pipeline, session);
         }
         return nullptr;
       }},
      {"confirm_decision", Mode::sync, true,
       [pipeline](const Args& args, Context&) {
         const auto session = args.required<std::uint64_t>("session");
         const Decision decision{.decision = args.required<std::string>("decision"),
                                 .context = args.optional<std::string>("context"),
                                 .content = args.optional<std::string>("content"),
                                 .push_type = args.optional<std::string>("pushType"),
                                 .entity_name = args.optional<std::string>("entityName"),
                                 .priority = args.optional<bool>("priority"),
                                 .gbrain_profile = args.optional<std::string>("gbrainProfile")};
         return core::ipc::answer_from(confirm_decision(*pipeline, session, decision));
       }},
      {"retry_push", Mode::sync, true, nullptr, nullptr,
       [pipeline](const Args& args, Context& context) -> core::ipc::Work {
         const auto id = args.required<std::uint64_t>("id");
         const std::uint64_t session = begin_start(*pipeline);
         return [&app = context.app, pipeline, session, id] {
           return core::ipc::answer_from(retry_push(app, pipeline, session, id));
         };
       }},
  };
}

}  // namespace parloom::pipeline
