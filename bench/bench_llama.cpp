// What a large model download costs Parloom itself: 500 MB from the download stand-in over the
// loopback interface, with progress every 500 ms. curl does the transfer; Parloom only polls the
// file's length, so its own CPU time should stay far below 2 % of a core.
// Run: cmake --preset bench && cmake --build build --target bench_llama && ./build/bench/bench_llama
#include <benchmark/benchmark.h>

#include <chrono>
#include "own_cpu.h"

#include "local_ai/llama.h"
#include "support/download_host.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace {

constexpr std::uint64_t bytes = 500'000'000;

using parloom::bench::own_cpu_ms;

void BM_ModelDownload(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::testing::DownloadHost host(home.path());
  // range(0): the host's rate in MB/s, 0 for as fast as the loopback goes.
  const auto rate = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  host.set_rules({{"/big.gguf", "size=" + std::to_string(bytes) + (rate ? ",slow=" + std::to_string(rate) : "")}});
  parloom::testing::RecordingAppHandle app;
  const auto dest = home.path() / "big.gguf";
  for (auto _ : state) {
    std::filesystem::remove(dest);
    const std::size_t events_before = app.events().size();
    const double cpu_before = own_cpu_ms();
    const auto began = std::chrono::steady_clock::now();
    const auto done = parloom::llama::download_to(app, "bench-progress", host.url() + "/big.gguf", dest, "embed", "n");
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    const double cpu_ms = own_cpu_ms() - cpu_before;
    if (!done) state.SkipWithError(done.error().c_str());
    state.counters["parloom_cpu_ms"] = cpu_ms;
    state.counters["wall_s"] = wall_ms / 1e3;
    state.counters["cpu_pct_of_core"] = cpu_ms / wall_ms * 100;
    state.counters["progress_events"] = static_cast<double>(app.events().size() - events_before);
  }
}
BENCHMARK(BM_ModelDownload)->Arg(0)->Arg(50)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
