// Capture sessions: starting the engine with "--app-events", reading its event stream, and the
// end of a session.
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "capture/history.h"
#include "capture/pipeline.h"
#include "capture/pipeline_internal.h"
#include "core/json_text.h"
#include "core/notify.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::pipeline {
namespace {

namespace fs = std::filesystem;

// A child that closed its output but keeps running is given this long to exit after its stdin
// is closed; then its group is killed, so that a session always ends.
constexpr auto exit_grace = core::limits::engine_exit_grace;

// Moves the child's stdout out of its ChildProcess, so that the reader thread owns it.
int take_stdout(core::ChildProcess& child) {
  if (child.stdout_fd() < 0) return -1;
  const int fd = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
  child.close_stdout();
  return fd;
}

// Closes stdin so a well-behaved engine ends, kills a child whose output was not read to its end
// (or that outstays the grace time), and reaps it.
void end_child(core::ChildProcess& child, bool read_to_end) {
  child.close_stdin();
  if (!read_to_end) child.kill_group();
  const auto deadline = std::chrono::steady_clock::now() + exit_grace;
  if (!core::poll_until([&] { return child.try_wait().has_value(); }, deadline)) child.kill_group();
  child.wait();
}

// Takes the session's entry out of the Pipeline under the lock, so its child can be ended and
// reaped outside it. A cancel can therefore only ever signal a child that has not been reaped.
std::optional<RunningChild> take_out(Pipeline& pipeline, std::uint64_t session) {
  std::lock_guard lock(pipeline.mutex);
  const auto it = pipeline.children.find(session);
  if (it == pipeline.children.end()) return std::nullopt;
  RunningChild taken = std::move(it->second);
  pipeline.children.erase(it);
  return taken;
}

void take_out_and_end(Pipeline& pipeline, std::uint64_t session, bool read_to_end) {
  if (auto taken = take_out(pipeline, session)) end_child(taken->process, read_to_end);
}

// A start that has its session id, and whether a cancel came for it meanwhile.
bool finish_start(Pipeline& pipeline, std::uint64_t session) {
  const auto node = pipeline.starting.extract(session);
  return !node.empty() && node.mapped();
}

std::string text_or(const json& value, std::string_view key, std::string fallback) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The reader's state for one session: what it expects, what has finished, the previews, and the
// end event it holds back until the engine has exited.
class SessionReader {
 public:
  SessionReader(core::AppHandle& app, std::shared_ptr<Pipeline> pipeline, std::uint64_t session,
                TranscriptMap transcripts, std::string target, std::optional<Replacing> replacing)
      : app_(app),
        pipeline_(std::move(pipeline)),
        session_(session),
        transcripts_(std::move(transcripts)),
        target_(std::move(target)),
        replacing_(std::move(replacing)) {}

  // False ends the reading: a line that is not UTF-8 is not the engine's event, and what it would
  // name once repaired is no file of the session.
  bool handle_line(std::string_view raw) {
    if (!core::utf8::is_valid(raw)) return false;
    auto parsed = core::parse_json_text(raw);
    if (!parsed) return true;
    json value = std::move(*parsed);
    restore_memo_paths(value);
    if (!value.is_object()) {
      emit(value);
      return true;
    }
    value["session"] = session_;
    const std::string kind = text_or(value, "event", "");
    if (kind == "pushed" || kind == "failed" || kind == "skipped") {
      record_outcome(value, kind == "pushed");
    } else if (kind == "preview_ready") {
      // The base an empty choice on the preview pushes to, which the preview card names.
      value["gbrain"] = target_;
      keep_preview(value);
    } else if (kind == "session_started") {
      expect_files(value);
    } else if (kind == "session_done") {
      held_end_ = std::move(value);
      return true;
    }
    emit(value);
    return true;
  }

  void finish(bool read_to_end, const std::function<void()>& before_end) {
    auto taken = take_out(*pipeline_, session_);
    if (taken) {
      // A session the runner ended (another program took a port of ours it was sent to) failed
      // for that reason as much as for one of Parloom's own, but no decision of the user's was
      // cut off with it: what it had not pushed is offered again as it stands.
      const bool offered_again = !taken->failure && taken->process.ended_for();
      auto failure = taken->failure ? std::move(taken->failure) : taken->process.ended_for();
      ended_ = Ended{std::move(taken->chosen_profiles), std::move(failure), offered_again};
    } else {
      ended_.emplace();
    }
    if (!held_end_) record_unfinished_files();
    if (taken) end_child(taken->process, read_to_end);
    // The engine is gone: what it did not report, it will not do any more. A file whose record
    // could not be written keeps the push noted, so the next start tells its outcome as unknown
    // rather than offering it for one more push.
    if (all_recorded_) history::push_ended(session_);
    if (before_end) before_end();
    emit(held_end_ ? *held_end_ : aborted_end_event(session_));
    delete_transcripts(transcripts_);
  }

 private:
  void emit(const json& value) { app_.emit_all(engine_event, value); }

  void restore_memo_paths(json& value) const {
    if (transcripts_.empty() || !value.is_object()) return;
    if (const auto file = value.find("file"); file != value.end() && file->is_string()) {
      if (const auto memo = transcripts_.find(file->get<std::string>()); memo != transcripts_.end()) {
        *file = memo->second;
        value["name"] = file_display_name(memo->second);
      }
    }
    if (const auto files = value.find("files"); files != value.end() && files->is_array()) {
      for (auto& element : *files) {
        if (!element.is_string()) continue;
        if (const auto memo = transcripts_.find(element.get<std::string>()); memo != transcripts_.end()) {
          element = memo->second;
        }
      }
    }
  }

  void record_outcome(const json& event, bool pushed) {
    if (const auto file = event.find("file"); file != event.end() && file->is_string()) {
      const std::string path = file->get<std::string>();
      no_longer_awaiting(path);
      finished_.insert(path);
      if (replacing_ && replacing_->file == path) {
        note_written(history::append_replacing(event, preview_of(path), recorded_gbrain(path),
                                               replacing_->history_id, push_));
        replacing_.reset();
      } else {
        note_written(history::append(event, preview_of(path), recorded_gbrain(path), push_));
      }
    }
    if (pushed) notify_pushed(event);
  }

  void notify_pushed(const json& event) {
    const auto chars = event.find("chars");
    const std::uint64_t count =
        chars != event.end() && chars->is_number_unsigned() ? chars->get<std::uint64_t>() : 0;
    notify::notify(app_, "Parloom",
                   "✓ " + text_or(event, "name", "Datei") + " ins Gbrain übertragen (" +
                       std::to_string(count) + " Zeichen)",
                   true);
  }

  void keep_preview(const json& event) {
    if (const auto file = event.find("file"); file != event.end() && file->is_string()) {
      const std::string path = file->get<std::string>();
      previews_[path] = event;
      std::lock_guard lock(pipeline_->mutex);
      if (const auto child = pipeline_->children.find(session_); child != pipeline_->children.end()) {
        RunningChild& running = child->second;
        if (running.early_profiles.empty()) {
          running.awaiting_decision.push_back(path);
        } else {
          running.chosen_profiles[path] = std::move(running.early_profiles.front());
          running.early_profiles.pop_front();
        }
      }
    }
  }

  // A file the engine finished without a decision takes none of the decisions still to come.
  void no_longer_awaiting(const std::string& path) {
    std::lock_guard lock(pipeline_->mutex);
    if (const auto child = pipeline_->children.find(session_); child != pipeline_->children.end()) {
      std::erase(child->second.awaiting_decision, path);
    }
  }

  void expect_files(const json& event) {
    expected_.clear();
    if (const auto files = event.find("files"); files != event.end() && files->is_array()) {
      for (const auto& element : *files) {
        if (element.is_string()) expected_.push_back(element.get<std::string>());
      }
    }
  }

  const json* preview_of(const std::string& file) const {
    const auto it = previews_.find(file);
    return it == previews_.end() ? nullptr : &it->second;
  }

  // The knowledge base chosen with the decision on the file's preview; none without a decision.
  std::optional<std::string> chosen_profile(const std::string& file) const {
    if (ended_) {
      const auto it = ended_->chosen.find(file);
      return it == ended_->chosen.end() ? std::nullopt : std::optional(it->second);
    }
    std::lock_guard lock(pipeline_->mutex);
    const auto child = pipeline_->children.find(session_);
    if (child == pipeline_->children.end()) return std::nullopt;
    const auto it = child->second.chosen_profiles.find(file);
    return it == child->second.chosen_profiles.end() ? std::nullopt : std::optional(it->second);
  }

  // The knowledge base the file went to: the one chosen with the decision on its preview, else
  // the session's target.
  std::string recorded_gbrain(const std::string& file) const {
    const auto chosen = chosen_profile(file);
    return chosen && !chosen->empty() ? *chosen : target_;
  }

  // Files without an outcome: skipped by the cancel, or, when Parloom had to end the session, failed
  // for that reason unless their decision had reached the engine. Where the runner ended it, such
  // a file never reached the engine's push, and the engine needs only the file to push it again:
  // it is offered for retry, unless it is a retry's, whose failed record stays offered as it was.
  void record_unfinished_files() {
    for (const auto& file : expected_) {
      if (finished_.contains(file)) continue;
      if (ended_ && ended_->failure && !chosen_profile(file)) {
        json event = {{"error", *ended_->failure},
                      {"event", "failed"},
                      {"file", file},
                      {"name", file_display_name(file)},
                      {"session", session_}};
        if (ended_->offered_again && (!replacing_ || replacing_->file != file)) event["retry"] = json::object();
        note_written(history::append(event, preview_of(file), target_, push_));
        emit(event);
        continue;
      }
      const json event = {{"aborted", true},
                          {"event", "skipped"},
                          {"file", file},
                          {"name", file_display_name(file)}};
      note_written(history::append(event, preview_of(file), recorded_gbrain(file), push_));
    }
  }

  void note_written(bool written) { all_recorded_ = all_recorded_ && written; }

  core::AppHandle& app_;
  std::shared_ptr<Pipeline> pipeline_;
  const std::uint64_t session_;
  // The push its records are the outcomes of: they close its notes and no other's.
  const push_journal::PushId push_ = push_journal::own(session_);
  const TranscriptMap transcripts_;
  const std::string target_;
  std::optional<Replacing> replacing_;

  std::vector<std::string> expected_;
  std::set<std::string> finished_;
  std::map<std::string, json> previews_;
  std::optional<json> held_end_;
  bool all_recorded_ = true;
  // What the session's entry held when the reader took it out at the end.
  struct Ended {
    std::map<std::string, std::string> chosen;
    std::optional<std::string> failure;
    bool offered_again = false;
  };
  std::optional<Ended> ended_;
};

// The files of a start as their records name them: a voice memo, not its transcript.
std::vector<std::string> recorded_names(const SessionFiles& files) {
  std::vector<std::string> names;
  names.reserve(files.paths.size());
  for (const auto& path : files.paths) {
    const auto memo = files.transcripts.find(path);
    names.push_back(memo == files.transcripts.end() ? path : memo->second);
  }
  return names;
}

// Every file of a start as its record names it, those whose memo found no transcript too.
std::vector<std::string> session_names(const SessionFiles& files) {
  std::vector<std::string> names = recorded_names(files);
  for (const auto& memo : files.failed_memos) names.push_back(memo.path);
  return names;
}

json failed_memo_event(const SessionFiles::FailedMemo& memo, std::uint64_t session) {
  return {{"error", "Sprachmemo-Transkription fehlgeschlagen: " + memo.reason},
          {"event", "failed"},
          {"file", memo.path},
          {"name", file_display_name(memo.path)},
          {"session", session}};
}

}  // namespace

void delete_transcripts(const TranscriptMap& transcripts) {
  std::error_code ignored;
  for (const auto& [transcript, memo] : transcripts) {
    fs::remove(transcript, ignored);
    // Removes the folder only when it is empty.
    const fs::path folder = fs::path(transcript).parent_path();
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
}

std::string file_display_name(std::string_view path) {
  // The last component as a path library names it: trailing slashes and "." parts do not count,
  // and a path ending in ".." has none.
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == "..") return core::utf8::lossy(path);
  return core::utf8::lossy(last);
}

json aborted_end_event(std::uint64_t session) {
  return {{"aborted", true}, {"event", "session_done"}, {"session", session}};
}

std::string start_failure_text(const core::SpawnError& error) {
  return "python3 konnte nicht gestartet werden: " + std::string(std::strerror(error.error_number));
}

std::expected<void, std::string> start_reader(core::AppHandle& app,
                                              const std::shared_ptr<Pipeline>& pipeline,
                                              std::uint64_t session, core::ChildProcess child,
                                              TranscriptMap transcripts, std::string target,
                                              std::optional<Replacing> replacing,
                                              std::function<void()> before_end) {
  const int out = take_stdout(child);
  if (out < 0) {
    std::lock_guard lock(pipeline->mutex);
    finish_start(*pipeline, session);
    return std::unexpected("kein stdout am Kindprozess");
  }
  {
    std::lock_guard lock(pipeline->mutex);
    // A cancel that came while the engine was starting ends it now; its reader then ends the
    // session as aborted.
    if (finish_start(*pipeline, session)) child.kill_group();
    pipeline->children.insert_or_assign(session, RunningChild{.process = std::move(child), .target = target});
  }
  try {
    std::thread([&app, pipeline, session, out, transcripts = std::move(transcripts),
                 target = std::move(target), replacing = std::move(replacing),
                 before_end = std::move(before_end)]() mutable {
      read_events(app, pipeline, session, out, std::move(transcripts), std::move(target),
                  std::move(replacing), std::move(before_end));
    }).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody would ever end the session: it leaves again at once.
    ::close(out);
    take_out_and_end(*pipeline, session, false);
    return std::unexpected("Lesethread konnte nicht gestartet werden: " + std::string(e.what()));
  }
  return {};
}

void read_events(core::AppHandle& app, const std::shared_ptr<Pipeline>& pipeline,
                 std::uint64_t session, int stdout_fd, TranscriptMap transcripts,
                 std::string target, std::optional<Replacing> replacing,
                 std::function<void()> before_end) {
  SessionReader reader(app, pipeline, session, std::move(transcripts), std::move(target),
                       std::move(replacing));
  const bool read_to_end = core::read_lines(stdout_fd, [&](std::string_view line) {
                             return reader.handle_line(line);
                           }) == core::LinesEnd::output_ended;
  ::close(stdout_fd);
  reader.finish(read_to_end, before_end);
}

std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        const std::vector<std::string>& files,
                                                        bool no_confirm,
                                                        std::optional<std::string> target) {
  return spawn_session(app, pipeline, SessionFiles{.paths = files}, no_confirm, std::move(target));
}

std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        SessionFiles files, bool no_confirm,
                                                        std::optional<std::string> target) {
  return spawn_session(app, pipeline, begin_start(*pipeline), std::move(files), no_confirm,
                       std::move(target));
}

std::uint64_t begin_start(Pipeline& pipeline) {
  const std::uint64_t session = pipeline.next_id.fetch_add(1);
  std::lock_guard lock(pipeline.mutex);
  pipeline.starting.emplace(session, false);
  return session;
}

void abandon_start(Pipeline& pipeline, std::uint64_t session) {
  std::lock_guard lock(pipeline.mutex);
  finish_start(pipeline, session);
}

std::expected<std::uint64_t, std::string> spawn_session(core::AppHandle& app,
                                                        const std::shared_ptr<Pipeline>& pipeline,
                                                        std::uint64_t session, SessionFiles files,
                                                        bool no_confirm,
                                                        std::optional<std::string> target) {
  const auto give_up = [&](std::string error) -> std::expected<std::uint64_t, std::string> {
    abandon_start(*pipeline, session);
    delete_transcripts(files.transcripts);
    return std::unexpected(std::move(error));
  };
  const settings::Settings settings = settings::load();
  // Files meant for one knowledge base must not be pushed into the default one instead.
  const auto resolved = settings::change_target(settings, target.value_or(""));
  if (!resolved) return give_up(resolved.error());
  const std::string& recorded = *resolved;
  // Files a start offered again are this session's from now on: its records close their notes.
  if (auto taken = history::note_taken_over(session, session_names(files)); !taken) return give_up(taken.error());

  for (const auto& memo : files.failed_memos) {
    const json event = failed_memo_event(memo, session);
    history::append(event, nullptr, recorded, push_journal::own(session));
    app.emit_all(engine_event, event);
  }
  if (files.paths.empty()) {
    abandon_start(*pipeline, session);
    app.emit_all(engine_event, json{{"aborted", files.failed_memos.empty()},
                                    {"event", "session_done"},
                                    {"session", session}});
    delete_transcripts(files.transcripts);
    return session;
  }

  const auto env = settings::env_for_file_targeted(settings, files.paths.front(), recorded);
  if (!env) return give_up(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.push_back("--app-events");
  launch.argv.insert(launch.argv.end(), files.paths.begin(), files.paths.end());
  launch.stdin_stream = core::Stream::pipe;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;
  if (no_confirm) launch.environment->set("GBRAIN_NO_CONFIRM", "1");
  settings::apply_run_env(launch, *env);

  // An engine goes on pushing when Parloom is killed: the next start must learn of the push. One
  // that asks first pushes a file only on its decision, which is noted then.
  if (no_confirm) {
    if (auto noted = history::note_push(session, recorded_names(files), recorded, std::nullopt); !noted) {
      return give_up(noted.error());
    }
  }
  auto child = core::ChildProcess::spawn(launch);
  if (!child) {
    history::push_ended(session);
    return give_up(start_failure_text(child.error()));
  }
  const TranscriptMap transcripts = files.transcripts;
  auto started = start_reader(app, pipeline, session, std::move(*child), std::move(files.transcripts),
                              recorded, std::nullopt, nullptr);
  if (!started) {
    history::push_ended(session);
    delete_transcripts(transcripts);
    return std::unexpected(started.error());
  }
  return session;
}

std::expected<std::uint64_t, std::string> push_files(core::AppHandle& app,
                                                     const std::shared_ptr<Pipeline>& pipeline,
                                                     std::uint64_t session,
                                                     const MemoTranscriber& transcribe,
                                                     const std::vector<std::string>& files,
                                                     bool no_confirm, std::optional<std::string> target) {
  // A transcription can take minutes: none for files that could not go where they are meant to.
  if (auto resolved = settings::change_target(settings::load(), target.value_or("")); !resolved) {
    abandon_start(*pipeline, session);
    return std::unexpected(resolved.error());
  }
  return spawn_session(app, pipeline, session, transcribe_memos(transcribe, files), no_confirm, std::move(target));
}

void cancel_session(Pipeline& pipeline, std::optional<std::uint64_t> session) {
  std::lock_guard lock(pipeline.mutex);
  if (session) {
    if (const auto it = pipeline.children.find(*session); it != pipeline.children.end()) {
      it->second.process.kill_group();
    }
    if (const auto it = pipeline.starting.find(*session); it != pipeline.starting.end()) it->second = true;
    return;
  }
  for (auto& [id, child] : pipeline.children) child.process.kill_group();
  for (auto& [id, cancelled] : pipeline.starting) cancelled = true;
}

void cancel_handed_over(const std::vector<std::string>& files) {
  for (const auto& file : files) push_journal::note_cancelled(file);
}

}  // namespace parloom::pipeline
