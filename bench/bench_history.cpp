// The push history at 100,000 records: listing it (as the function and as the command's answer
// text the pages receive), one entry, and appends to a long file against appends to a short one.
// Run: cmake --preset bench && cmake --build build --target bench_history && ./build/bench/bench_history
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/ipc.h"
#include "core/json_text.h"
#include "core/recording_app_handle.h"
#include "history.h"
#include "state.h"
#include "history_fixture.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;
namespace history = parloom::history;

using parloom::bench::records;
using parloom::bench::write_history;

void BM_GetHistory(benchmark::State& state) {
  parloom::testing::TempHome home;
  write_history(home, records, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(history::get_history());
  state.counters["records"] = records;
}
BENCHMARK(BM_GetHistory)->Arg(0)->Arg(600)->Unit(benchmark::kMillisecond);

// What the page waits for: the command's answer and its JSON text.
void BM_GetHistoryAnswerText(benchmark::State& state) {
  parloom::testing::TempHome home;
  write_history(home, records, 600);
  parloom::core::RecordingAppHandle app;
  auto shared = parloom::make_shared_state();
  parloom::core::ipc::Context context{app, *shared};
  const auto commands = history::commands();
  const auto& get_history = commands.front();
  const json no_args = json::object();
  for (auto _ : state) {
    const auto answer = get_history.run(parloom::core::ipc::Args("get_history", no_args), context);
    benchmark::DoNotOptimize(parloom::core::to_json_text(*answer));
  }
}
BENCHMARK(BM_GetHistoryAnswerText)->Unit(benchmark::kMillisecond);

void BM_GetHistoryEntry(benchmark::State& state) {
  parloom::testing::TempHome home;
  write_history(home, records, 600);
  for (auto _ : state) benchmark::DoNotOptimize(history::get_history_entry(records / 2));
}
BENCHMARK(BM_GetHistoryEntry)->Unit(benchmark::kMillisecond);

// Appends cost the same however long the history already is.
void BM_Append(benchmark::State& state) {
  parloom::testing::TempHome home;
  write_history(home, static_cast<std::size_t>(state.range(0)), 600);
  const json event = {{"event", "pushed"}, {"file", "/in/a.md"}, {"name", "a.md"}, {"chars", 600},
                      {"content", std::string(600, 'n')}};
  for (auto _ : state) history::append(event, nullptr, "gbrain-default");
}
BENCHMARK(BM_Append)->Arg(0)->Arg(records)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
