#include "knowledge/dream.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/epoch_seconds.h"
#include "core/utf8.h"
#include "local_ai/onboarding.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::dream {
namespace {

constexpr std::size_t error_cut = 400;
constexpr std::size_t kept_lines = 5;

// Two runs on the same store at once could damage it: a second request is refused, and a
// scheduled check that finds a run going skips.
std::mutex& run_lock() {
  static std::mutex lock;
  return lock;
}

std::string busy_text() { return "Dream-Cycle läuft bereits."; }

// The last lines of the output, in their order.
std::string summary_of(std::string_view out) {
  const std::string text = core::utf8::lossy(out);
  const auto lines = core::utf8::split_lines(text);
  if (lines.empty()) return "Dream-Cycle abgeschlossen.";
  const std::size_t first = lines.size() > kept_lines ? lines.size() - kept_lines : 0;
  std::string summary;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) summary += '\n';
    summary += lines[i];
  }
  return summary;
}

std::expected<std::string, std::string> run_locked(bool dry_run) {
  const auto probe = onboarding::detect_local_brain_runtime();
  if (!onboarding::gbrain_installed_for(probe.runtime)) {
    return std::unexpected(std::string("Kein lokales GBrain gefunden."));
  }
  auto command = onboarding::build_gbrain_command(probe.runtime);
  if (!command) return std::unexpected("gbrain-Aufruf nicht startbar: " + command.error());
  command->argv.insert(command->argv.end(), {"dream", "--json"});
  if (dry_run) command->argv.emplace_back("--dry-run");
  auto environment = core::Environment::inherited();
  environment.set("PATH", paths::home() + "/.bun/bin:" + settings::build_path_env());
  command->environment = std::move(environment);
  command->stdin_stream = core::Stream::null;
  // No time limit: killing GBrain while it writes its database could damage it. Its summary is
  // what it prints last, so a long run's output keeps its end.
  const std::int64_t started = core::now_epoch_seconds();
  const auto result = core::run(std::move(*command), {.end_on_output_cap = false, .out_keeps_tail = true});
  if (!result) return std::unexpected("gbrain dream: " + std::string(std::strerror(result.error().error_number)));
  // The status and the schedule read the file alone: a marker that cannot be written is logged,
  // and the next hourly check runs again.
  if (!dry_run) static_cast<void>(core::write_epoch_marker_file(last_run_path(), started));
  if (!result->status.success()) {
    const std::string err = core::utf8::lossy(result->err);
    return std::unexpected(std::string(core::utf8::cut(core::utf8::trim(err), error_cut)));
  }
  return summary_of(result->out);
}

}  // namespace

std::filesystem::path last_run_path() { return paths::dir(paths::DirKind::Data) / "dream-last-run"; }

std::optional<std::int64_t> read_last_run() { return core::read_epoch_marker(last_run_path()); }

std::expected<std::string, std::string> run_dream_core(bool dry_run) {
  std::unique_lock lock(run_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(busy_text());
  return run_locked(dry_run);
}

std::expected<std::string, std::string> run_dream(const core::AppHandle&, bool dry_run) {
  return run_dream_core(dry_run);
}

core::ipc::Value dream_status() {
  core::ipc::Value status = core::ipc::Value::object();
  status["available"] = onboarding::gbrain_installed_for(onboarding::detect_local_brain_runtime().runtime);
  status["enabled"] = settings::load().dream_cycle_enabled;
  const auto last = read_last_run();
  status["last_run"] = last ? core::ipc::Value(*last) : core::ipc::Value(nullptr);
  return status;
}

Pass scheduled_pass(std::int64_t now) {
  if (!settings::load().dream_cycle_enabled) return Pass::disabled;
  if (!onboarding::gbrain_installed_for(onboarding::detect_local_brain_runtime().runtime)) {
    return Pass::not_installed;
  }
  if (const auto last = read_last_run(); last && core::seconds_since(now, *last) < min_seconds_between_runs) {
    return Pass::too_recent;
  }
  std::unique_lock lock(run_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return Pass::busy;
  static_cast<void>(run_locked(false));
  return Pass::ran;
}

void start_scheduler(core::AppHandle&, core::Services& services, SchedulerTiming timing) {
  services.start([timing](std::stop_token token) {
    while (core::Services::sleep_for(token, timing.interval)) {
      static_cast<void>(scheduled_pass(core::now_epoch_seconds()));
    }
  });
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Both start child processes, so they answer from a worker.
  return {
      {"run_dream", Mode::sync, true,
       [](const Args& args, Context& context) {
         return core::ipc::answer_from(run_dream(context.app, args.required<bool>("dryRun")));
       }},
      {"dream_status", Mode::sync, true, [](const Args&, Context&) -> Answer { return dream_status(); }},
  };
}

}  // namespace parloom::dream
