#include "capture/data.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::data {
namespace {

using nlohmann::json;

constexpr std::string_view data_event = "data-event";

// Sends each JSON line of the job's output as it comes; a line that does not parse is dropped.
// Bytes that are not UTF-8 and lone surrogate escapes (a file name that is not UTF-8) read as
// U+FFFD, so such a name costs no report. Whether the output was read to its end.
bool forward_lines(core::AppHandle& app, int fd, bool& final_seen) {
  return core::read_lines(fd, [&](std::string_view line) {
           auto value = core::parse_json_text(core::utf8::lossy(line));
           if (!value) return true;
           if (value->is_object() && value->value("event", json()) == "done") final_seen = true;
           app.emit_all(data_event, *value);
           return true;
         }) == core::LinesEnd::output_ended;
}

// The engine stays in the slot until it has ended, so that a cancel still reaches one that closed
// its output but goes on. After `grace` (at once when its output was not read to the end) it is
// taken out and its group killed; then it is reaped.
void end_engine(DataSlot& slot, bool read_to_end, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + (read_to_end ? grace : std::chrono::milliseconds(0));
  const bool ended = core::poll_until(
      [&] {
        std::lock_guard lock(slot.mutex);
        return !slot.child || slot.child->try_wait().has_value();
      },
      deadline);
  std::optional<core::ChildProcess> child;
  {
    std::lock_guard lock(slot.mutex);
    child = std::exchange(slot.child, std::nullopt);
  }
  if (child && !ended) child->kill_group();
  if (child) child->wait();
}

void read_job(core::AppHandle& app, DataSlot& slot, core::OutputPipes pipes, const EndHook& on_end,
              std::chrono::milliseconds grace) {
  bool final_seen = false;
  const bool read_to_end = forward_lines(app, pipes.out(), final_seen);
  pipes.close_out();
  end_engine(slot, read_to_end, grace);
  if (on_end) on_end();
  if (!final_seen) app.emit_all(data_event, aborted_done());
}

}  // namespace

json aborted_done() { return {{"aborted", true}, {"event", "done"}}; }

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::expected<void, std::string> spawn_data(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                            std::vector<std::string> args, EndHook on_end, ReaderRun reader) {
  const auto refuse = [&](std::string error) -> std::expected<void, std::string> {
    if (on_end) on_end();
    return std::unexpected(std::move(error));
  };
  const settings::Settings current = settings::load();
  const auto env = settings::env_for_gbrain(current, current.default_gbrain);
  if (!env) return refuse(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.insert(launch.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  settings::apply_run_env(launch, *env);
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;

  core::OutputPipes pipes;
  {
    // The busy test and the registration are one step, so two starts cannot both find it free.
    std::lock_guard lock(slot->mutex);
    if (slot->child) return refuse("Es läuft bereits ein Import/Export");
    auto child = core::ChildProcess::spawn(launch);
    if (!child) return refuse("Engine nicht startbar: " + std::string(std::strerror(child.error().error_number)));
    pipes = child->take_output_pipes();
    if (pipes.out() < 0) return refuse("kein stdout");
    slot->child = std::move(*child);
  }
  // The reader owns the pipe; a thread that cannot start takes it along.
  auto body = [&app, slot, pipes = std::make_shared<core::OutputPipes>(std::move(pipes)), on_end,
               grace = reader.exit_grace] { read_job(app, *slot, std::move(*pipes), on_end, grace); };
  try {
    reader.start_thread(std::move(body));
  } catch (const std::system_error& e) {
    // Without a reader nobody would end the job: it ends again at once, and the slot is free.
    end_engine(*slot, false, std::chrono::milliseconds(0));
    return refuse("Lesethread konnte nicht gestartet werden: " + std::string(e.what()));
  }
  return {};
}

std::expected<void, std::string> data_export(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                             std::string target) {
  return spawn_data(app, slot, {"--export-zip", std::move(target)});
}

std::expected<void, std::string> data_import(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                             std::string directory) {
  return spawn_data(app, slot, {"--import-dir", std::move(directory)});
}

void data_cancel(DataSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (slot.child) slot.child->kill_group();
}

std::vector<core::ipc::Command> commands(std::shared_ptr<DataSlot> slot) {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Both starts load the settings and start the engine, so they answer from a worker.
  return {
      {"data_export", Mode::sync, true,
       [slot](const Args& args, Context& c) -> Answer {
         return core::ipc::answer_from(data_export(c.app, slot, args.required<std::string>("target")));
       }},
      {"data_import", Mode::sync, true,
       [slot](const Args& args, Context& c) -> Answer {
         return core::ipc::answer_from(data_import(c.app, slot, args.required<std::string>("directory")));
       }},
      {"data_cancel", Mode::sync, false,
       [slot](const Args&, Context&) -> Answer {
         data_cancel(*slot);
         return nullptr;
       }},
  };
}

}  // namespace parloom::data
