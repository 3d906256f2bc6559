// The overview's backend at scale: whether the aha prompt is due over a 100,000-record history,
// and an idle dream scheduler, which must neither start a child nor wake up.
// Run: cmake --preset bench && cmake --build build --target bench_overview && ./build/bench/bench_overview
#include <benchmark/benchmark.h>

#include <thread>

#include "core/process.h"
#include "core/services.h"
#include "core/tool_paths.h"
#include "history_fixture.h"
#include "idle_measure.h"
#include "knowledge/aha.h"
#include "knowledge/dream.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"

namespace {

using parloom::bench::records;

// First seen today, so only the count can make the prompt due: the whole history is read.
void BM_AhaStatus(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  env.set(parloom::core::tools_dir_variable, PARLOOM_SOURCE_DIR "/stand-ins/bin");
  parloom::bench::write_history(home, records, 600);
  parloom::aha::ensure_first_seen();
  for (auto _ : state) benchmark::DoNotOptimize(parloom::aha::eligible());
  state.counters["records"] = records;
}
BENCHMARK(BM_AhaStatus)->Unit(benchmark::kMillisecond);

// Ten idle seconds of a scheduler that is switched on: children started, wake-ups, CPU used.
void BM_IdleScheduler(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::testing::write_settings(home, {{"dream_cycle_enabled", true}});
  parloom::testing::RecordingAppHandle app;
  for (auto _ : state) {
    parloom::core::Services services;
    parloom::dream::start_scheduler(app, services);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread is asleep now
    const auto children = parloom::core::spawned_processes();
    const long switches = parloom::bench::other_threads_switches();
    const double cpu = parloom::bench::own_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["children"] = static_cast<double>(parloom::core::spawned_processes() - children);
    state.counters["wake_ups"] = static_cast<double>(parloom::bench::other_threads_switches() - switches);
    state.counters["cpu_ms"] = parloom::bench::own_cpu_ms() - cpu;
    services.stop(std::chrono::seconds(2));
  }
}
BENCHMARK(BM_IdleScheduler)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
