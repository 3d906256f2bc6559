// Whether the records keep pace with the engine during an auto-push of a watch folder's batch:
// the files are noted as handed over (as the watcher does before it moves them), then pushed in
// one session without confirmation through the instant stand-in engine. The engine's own pace is
// measured first, its output drained and nothing recorded; then the same batch through Parloom,
// where each outcome is recorded (and its notes cleared) before the next line is read.
// Run: cmake --preset bench && cmake --build --preset bench --target bench_records &&
//      ./build/bench/bench_records [files]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "capture/history.h"
#include "capture/pipeline.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include "own_cpu.h"
#include "stand_in_engine.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Counts the pushed files and tells when the session has ended.
class CountingApp final : public parloom::testing::RecordingAppHandle {
 public:
  void emit_all(std::string_view, const json& payload) override {
    if (!payload.is_object()) return;
    const std::string kind = payload.value("event", "");
    std::lock_guard lock(mutex_);
    if (kind == "pushed") ++pushed_;
    if (kind == "session_done") {
      done_ = true;
      ended_.notify_all();
    }
  }
  void run_on_ui(std::function<void()> work) override { work(); }

  std::size_t wait_for_end() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return done_; });
    done_ = false;
    return std::exchange(pushed_, 0);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t pushed_ = 0;
  bool done_ = false;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The engine alone: pushes per second.
double engine_pace(parloom::core::AppHandle& app, const std::vector<std::string>& files) {
  auto launch = parloom::settings::engine_command(app);
  launch.argv.push_back("--app-events");
  launch.argv.insert(launch.argv.end(), files.begin(), files.end());
  launch.environment->set("GBRAIN_NO_CONFIRM", "1");
  const auto settings = parloom::settings::load();
  parloom::core::apply_env(*launch.environment, parloom::settings::env_for_file_targeted(settings, files.front(), ""));
  const auto start = Clock::now();
  const auto result = parloom::core::run(launch);
  const double wall = seconds_since(start);
  if (!result || !result->success() || result->out.find("\"pushed\"") == std::string::npos) {
    std::fprintf(stderr, "the engine alone failed\n");
    std::exit(1);
  }
  std::size_t pushed = 0;
  for (std::size_t at = result->out.find("\"pushed\""); at != std::string::npos;
       at = result->out.find("\"pushed\"", at + 1)) {
    ++pushed;
  }
  return static_cast<double>(pushed) / wall;
}

struct Recorded {
  double per_second = 0;
  std::size_t count = 0;
  double own_cpu_ms_per_record = 0;
};

// Through Parloom: records written per second, how many, and Parloom's own CPU time for each.
Recorded record_pace(CountingApp& app, const std::vector<std::string>& files) {
  std::vector<parloom::history::HandedOver> notes;
  for (const auto& file : files) notes.push_back({file, ""});
  if (!parloom::history::note_handed_over(1, notes)) std::exit(1);
  auto pipeline = std::make_shared<parloom::pipeline::Pipeline>();
  const double cpu_before = parloom::bench::own_cpu_ms();
  const auto start = Clock::now();
  if (!parloom::pipeline::spawn_session(app, pipeline, files, true, std::nullopt)) std::exit(1);
  const std::size_t pushed = app.wait_for_end();
  const double wall = seconds_since(start);
  const double cpu_ms = parloom::bench::own_cpu_ms() - cpu_before;
  return {static_cast<double>(pushed) / wall, pushed, cpu_ms / static_cast<double>(pushed)};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 500;
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  parloom::bench::use_stand_in_engine(home, env);

  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "scan-" + std::to_string(i) + ".md";
    files.push_back(home.write("Inbox/Importiert/" + name, "# Scan " + std::to_string(i) + "\n\nText.\n").string());
  }
  CountingApp app;
  const double engine = engine_pace(app, files);
  const Recorded recorded = record_pace(app, files);
  std::printf("| files | engine alone, pushes per second | through Parloom, records per second | records | Parloom CPU per record |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| %zu | %.0f | %.0f | %zu | %.2f ms |\n", count, engine, recorded.per_second, recorded.count,
              recorded.own_cpu_ms_per_record);
}
