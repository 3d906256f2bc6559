// Data jobs: the engine exports every note of the default knowledge base as a ZIP of Markdown
// files, or imports a folder of Markdown files into it. One job at a time; its JSON progress
// lines go to the pages as "data-event", and a final report always arrives.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/time_limits.h"

namespace parloom::data {

// At most one data export or import at a time: the running job's engine, until its reader takes
// it out once the engine has ended after its output.
struct DataSlot {
  std::mutex mutex;
  std::optional<core::ChildProcess> child;
};

// What the reader sends when the engine's output ended without a final report.
nlohmann::json aborted_done();

// Runs once the job has ended and its engine is reaped, or at once when the job cannot start.
using EndHook = std::function<void()>;

// Runs `body` on a detached thread of its own (jobs run on at exit, so nobody joins it); throws
// std::system_error when the system gives no thread.
void start_detached(std::function<void()> body);

// How a job's reader runs: the thread it is started on, and how long an engine that closed its
// output may go on before its process group is killed.
struct ReaderRun {
  std::function<void(std::function<void()>)> start_thread = start_detached;
  std::chrono::milliseconds exit_grace = core::limits::engine_exit_grace;
};

// Starts one job with the engine arguments `args`; "Es läuft bereits ein Import/Export" while
// another runs. Answers once the engine runs; the reader thread then carries the job on.
std::expected<void, std::string> spawn_data(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                            std::vector<std::string> args, EndHook on_end = {},
                                            ReaderRun reader = {});

std::expected<void, std::string> data_export(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                             std::string target);
std::expected<void, std::string> data_import(core::AppHandle& app, const std::shared_ptr<DataSlot>& slot,
                                             std::string directory);

// Kills the running job's process group, if any; its reader then ends the job.
void data_cancel(DataSlot& slot);

// The commands data_export, data_import and data_cancel, one job at a time in `slot`.
std::vector<core::ipc::Command> commands(std::shared_ptr<DataSlot> slot);

}  // namespace parloom::data
