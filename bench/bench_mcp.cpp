// The MCP access log at 100,000 lines, as the settings page asks for it, and what a running but
// idle MCP-over-HTTP server costs Parloom itself (its stderr watcher only waits).
// Run: cmake --preset bench && cmake --build build --target bench_mcp && ./build/bench/bench_mcp
#include <benchmark/benchmark.h>

#include "own_cpu.h"
#include <thread>

#include "integrations/mcp_activity.h"
#include "integrations/mcp_http.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t lines = 100'000;

void BM_GetMcpActivity(benchmark::State& state) {
  parloom::testing::TempHome home;
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += json{{"ts", "2026-12-16T09:15:00Z"}, {"method", "tools/call"}, {"tool", i % 3 ? "search" : "think"},
                 {"token_label", "Claude Desktop"}, {"query", "Wann geht der Flug nach Porto? #" + std::to_string(i)}}
                .dump() +
            "\n";
  }
  home.write("Library/Application Support/de.halvard.parloom/mcp_activity.jsonl", text);
  for (auto _ : state) benchmark::DoNotOptimize(parloom::mcp_activity::get_mcp_activity());
  state.counters["lines"] = lines;
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_GetMcpActivity)->Unit(benchmark::kMillisecond);

using parloom::bench::own_cpu_ms;

// Parloom's own CPU time over ten seconds while the stand-in engine serves and nobody asks.
void BM_IdleServer(benchmark::State& state) {
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
  env.set("FERRYDOCK_PYTHON", "python3");
  env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  parloom::testing::write_settings(home, {{"schema_version", 8}, {"mcp_http_port", 47765}});
  parloom::testing::RecordingAppHandle app;
  auto record = std::make_shared<parloom::mcp_http::McpHttp>();
  parloom::mcp_http::spawn_if_enabled(app, record);
  std::this_thread::sleep_for(1s);  // the engine starts up
  for (auto _ : state) {
    const double before = own_cpu_ms();
    std::this_thread::sleep_for(10s);
    state.counters["parloom_cpu_ms_per_10s"] = own_cpu_ms() - before;
  }
  state.counters["running"] = parloom::mcp_http::mcp_http_status(*record, [] { return std::nullopt; }).running;
  parloom::mcp_http::stop(*record);
}
BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
