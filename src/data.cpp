/*
 * Runs import and export jobs as engine processes, one at a time per slot, and passes their JSON
 * output on as events. A start registers the child in the slot under its lock and hands the output
 * pipe to a detached reader thread. That thread alone empties the slot again, once the output has
 * ended. Cancelling only kills the processes and leaves the clean-up to the reader.
 */
#include "data.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

#include "pipeline.h"
#include "settings.h"

namespace parloom::data {
namespace {

using nlohmann::json;

constexpr std::string_view data_event = "data-event";

// Sends each JSON line of the job's output as it comes; a line that does not parse is dropped.
// True when one of them was the final report.
bool forward_lines(core::AppHandle& app, int fd) {
  bool final_seen = false;
  core::read_lines(fd, [&](std::string_view line) {
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) return;
    // The null default keeps an object without "event" from counting as final. Values that are not
    // objects are still sent, but cannot be the final report.
    if (value.is_object() && value.value("event", json()) == "done") final_seen = true;
    app.emit_all(data_event, value);
  });
  return final_seen;
}

void read_job(core::AppHandle& app, std::shared_ptr<DataSlot> slot, core::OutputPipes pipes, EndHook on_end) {
  // The child stays in the slot while its output is read, so a cancel can reach it and a second
  // start is refused.
  const bool final_seen = forward_lines(app, pipes.out());
  pipes.close_out();
  std::optional<core::ChildProcess> child;
  {
    std::lock_guard lock(slot->mutex);
    // Taken out under the lock but waited for outside it, so a cancel or a new start is not held
    // up by the wait.
    child = std::exchange(slot->child, std::nullopt);
  }
  if (child) child->wait();
  if (on_end) on_end();
  // Listeners get a closing report even when the engine ended without one, for instance after a
  // cancel. It follows the hook, whereas the engine's own report was sent before it.
  if (!final_seen) app.emit_all(data_event, aborted_done());
}

}  // namespace

json aborted_done() { return {{"aborted", true}, {"event", "done"}}; }

std::expected<void, std::string> spawn_data(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                            std::vector<std::string> args, EndHook on_end) {
  // A refused start runs the hook here and a started job runs it in read_job, so the caller can
  // leave its clean-up to the hook in both cases.
  const auto refuse = [&](std::string error) -> std::expected<void, std::string> {
    if (on_end) on_end();
    return std::unexpected(std::move(error));
  };
  const settings::Settings current = settings::load();
  core::ProcessSpec launch = pipeline::engine_command(app);
  launch.argv.insert(launch.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  core::apply_env(*launch.environment, settings::env_for_gbrain(current, current.default_gbrain));
  // Only stdout is piped, because the reader drains nothing else; an unread stderr pipe could fill
  // up and stall the engine.
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::null;

  core::OutputPipes pipes;
  {
    // The busy test and the registration are one step, so two starts cannot both find it free.
    std::lock_guard lock(slot->mutex);
    // From here to the end of the block a refusal runs the hook with the slot locked, so the hook
    // must not take that lock itself.
    if (slot->child) return refuse("Es läuft bereits ein Import/Export");
    auto child = core::ChildProcess::spawn(launch);
    if (!child) return refuse("Engine nicht startbar: " + std::string(std::strerror(child.error().error_number)));
    // Split ownership: the pipes go to the reader thread, the child to the slot.
    pipes = child->take_output_pipes();
    if (pipes.out() < 0) return refuse("kein stdout");
    slot->child = std::move(*child);
  }
  // Jobs run on at exit, so nobody joins the reader.
  std::thread(read_job, std::ref(app), slot, std::move(pipes), std::move(on_end)).detach();
  // Success means only that the job has started; its outcome arrives as events.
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
  // Does nothing when no job runs. The child is left in the slot for the reader to wait for.
  if (slot.child) slot.child->kill_group();
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Both starts load the settings and start the engine, so they answer from a worker.
  return {
      {"data_export", Mode::sync, true,
       [](const Args& args, Context& c) -> Answer {
         // Passes the shared pointer, since the reader thread keeps using the slot after this
         // command has answered.
         return core::ipc::answer_from(data_export(c.app, c.state.data_slot, args.required<std::string>("target")));
       }},
      {"data_import", Mode::sync, true,
       [](const Args& args, Context& c) -> Answer {
         return core::ipc::answer_from(
             data_import(c.app, c.state.data_slot, args.required<std::string>("directory")));
       }},
      {"data_cancel", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         data_cancel(*c.state.data_slot);
         return nullptr;
       }},
  };
}

}  // namespace parloom::data
