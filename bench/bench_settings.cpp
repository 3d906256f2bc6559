// Loading the settings: a complete current file against one that needs the defaults (and so the
// local runtime probe). Run: cmake --preset bench && cmake --build build --target bench_settings
// && ./build/bench/bench_settings
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using parloom::settings::Settings;

// A HOME of its own holding a settings file with `content`.
class BenchHome {
 public:
  explicit BenchHome(const std::string& content) {
    std::string pattern = (fs::temp_directory_path() / "parloom-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", path_.c_str(), 1);
    const auto file = parloom::settings::settings_path();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  ~BenchHome() { fs::remove_all(path_); }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

 private:
  fs::path path_;
};

void run_loads(benchmark::State& state) {
  const auto before = parloom::core::spawned_processes();
  for (auto _ : state) benchmark::DoNotOptimize(parloom::settings::load());
  state.counters["children_per_load"] = benchmark::Counter(
      static_cast<double>(parloom::core::spawned_processes() - before) /
      static_cast<double>(state.iterations()));
}

void BM_LoadCompleteFile(benchmark::State& state) {
  Settings complete = Settings::defaults();
  complete.draft_templates.assign(20, {"id", "Vorlage", std::string(400, 'x')});
  BenchHome home(parloom::settings::file_text(complete));
  run_loads(state);
}
BENCHMARK(BM_LoadCompleteFile);

void BM_LoadFileThatNeedsDefaults(benchmark::State& state) {
  BenchHome home(R"({"schema_version":8,"language":"de"})");
  run_loads(state);
}
BENCHMARK(BM_LoadFileThatNeedsDefaults);

}  // namespace

BENCHMARK_MAIN();
