// The background schedules at rest and the digest's summary at scale: the digest, context-agent,
// follow-up and report threads idle for a minute after the first follow-up check (no child, next
// to no CPU), and the digest summary over a 100,000-record history.
// Run: cmake --preset bench && cmake --build build --target bench_schedules && ./build/bench/bench_schedules
#include <benchmark/benchmark.h>

#include <thread>

#include "core/process.h"
#include "core/services.h"
#include "core/tool_paths.h"
#include "history_fixture.h"
#include "idle_measure.h"
#include "schedules/context_agent.h"
#include "schedules/digest.h"
#include "schedules/followups.h"
#include "schedules/reports.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"

namespace {

using parloom::bench::records;

// Every record inside the week, so all of them are counted and tallied.
constexpr std::int64_t week_end = 1'700'000'000 + 3600;

// The history read since the last summary (as the page's list keeps it).
void BM_DigestSummary(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::bench::write_history(home, records, 600);
  for (auto _ : state) benchmark::DoNotOptimize(parloom::digest::build_summary("weekly", week_end));
  state.counters["records"] = records;
}
BENCHMARK(BM_DigestSummary)->Unit(benchmark::kMillisecond);

// A history file replaced before each summary, so the whole file is read.
void BM_DigestSummaryWholeFile(benchmark::State& state) {
  parloom::testing::TempHome home;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(parloom::history::history_path());
    parloom::bench::write_history(home, records, 600);
    state.ResumeTiming();
    benchmark::DoNotOptimize(parloom::digest::build_summary("weekly", week_end));
  }
  state.counters["records"] = records;
}
BENCHMARK(BM_DigestSummaryWholeFile)->Iterations(5)->Unit(benchmark::kMillisecond);

// The four threads with their own delays (the follow-ups' first check after one second instead
// of twenty), with the defaults' settings: a minute after that first check.
void BM_IdleSchedules(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  env.set(parloom::core::tools_dir_variable, PARLOOM_SOURCE_DIR "/stand-ins/bin");
  static_cast<void>(parloom::settings::fresh_defaults_now());
  parloom::testing::RecordingAppHandle app;
  for (auto _ : state) {
    parloom::core::Services services;
    parloom::digest::start_scheduler(app, services);
    parloom::context_agent::start(app, services);
    parloom::followups::start_scheduler(app, services, {.first = std::chrono::seconds(1)});
    parloom::reports::start_scheduler(app, services);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the first follow-up check is over
    const auto children = parloom::core::spawned_processes();
    const long switches = parloom::bench::other_threads_switches();
    const double cpu = parloom::bench::own_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["children"] = static_cast<double>(parloom::core::spawned_processes() - children);
    state.counters["wake_ups"] = static_cast<double>(parloom::bench::other_threads_switches() - switches);
    state.counters["cpu_ms"] = parloom::bench::own_cpu_ms() - cpu;
    services.stop(std::chrono::seconds(2));
  }
}
BENCHMARK(BM_IdleSchedules)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
