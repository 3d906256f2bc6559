// The push history at 100,000 records: listing it (as the function and as the command's reply
// text the pages receive, first read and after an append), one entry, and appends to a long file
// against appends to a short one.
// Run: cmake --preset bench && cmake --build build --target bench_history && ./build/bench/bench_history
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "capture/history.h"
#include "core/ipc.h"
#include "core/json_text.h"
#include "history_fixture.h"
#include "support/recording_app_handle.h"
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

// What the page waits for: the command's answer as the reply text, in slices, built where the
// command runs. Either the whole file is read (the first call, or after the file was replaced),
// or one record was appended since the last call and the kept list is brought up to date.
void BM_GetHistoryReply(benchmark::State& state) {
  const bool first_read = state.range(0) == 1;
  parloom::testing::TempHome home;
  write_history(home, records, 600);
  const auto path = history::history_path();
  const auto copy = path.string() + ".copy";
  std::filesystem::copy_file(path, copy);
  parloom::testing::RecordingAppHandle app;
  auto shared = parloom::make_shared_state();
  parloom::core::ipc::Context context{app, *shared};
  const auto commands = history::commands();
  const auto& get_history = commands.front();
  const json no_args = json::object();
  const json event = {{"event", "pushed"}, {"file", "/in/a.md"}, {"name", "a.md"}, {"chars", 600},
                      {"content", std::string(600, 'n')}};
  std::size_t bytes = 0;
  benchmark::DoNotOptimize(get_history.run_text(parloom::core::ipc::Args("get_history", no_args), context));
  for (auto _ : state) {
    state.PauseTiming();
    if (first_read) {
      // A file in its place: the kept list no longer holds.
      std::filesystem::copy_file(copy, path.string() + ".new", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(path.string() + ".new", path);
    } else {
      history::append(event, nullptr, "gbrain-default");
    }
    state.ResumeTiming();
    const auto reply = parloom::core::ipc::encode_reply(
        get_history.run_text(parloom::core::ipc::Args("get_history", no_args), context));
    bytes = 0;
    for (const auto& slice : reply.slices) bytes += slice.size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_GetHistoryReply)->ArgName("first_read")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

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
