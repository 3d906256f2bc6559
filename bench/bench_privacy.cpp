// The privacy status while no local model server runs: one settings load and a health request
// per server, each a curl that finds nothing listening. Run: cmake --preset bench &&
// cmake --build build --target bench_privacy && ./build/bench/bench_privacy
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/lib.h"
#include "core/process.h"
#include "settings/privacy.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using parloom::settings::Settings;

// Ties a temporary home directory to the object's lifetime: the constructor creates it and puts a
// settings file in it, the destructor deletes the whole tree.
class BenchHome {
 public:
  explicit BenchHome(const Settings& settings) {
    std::string pattern = (fs::temp_directory_path() / "parloom-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the writable buffer of a local string.
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("PARLOOM_TOOLS_DIR");
    const auto file = parloom::settings::settings_path();
    fs::create_directories(file.parent_path());
    // The unnamed stream closes at the end of this statement, so the file is fully written before
    // the constructor returns.
    std::ofstream(file) << parloom::settings::file_text(settings);
  }
  ~BenchHome() { fs::remove_all(path_); }
  // A copy would hold the same path, and the first destructor to run would delete the directory
  // under the other.
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

 private:
  fs::path path_;
};

void run(benchmark::State& state, const std::string& synthesis) {
  Settings s = Settings::defaults();
  s.synthesis_provider = synthesis;
  BenchHome home(s);
  // Taken before local_servers(), so a child started there would count too.
  const auto before = parloom::core::spawned_processes();
  const parloom::privacy::LocalServers servers = parloom::lib::local_servers();
  for (auto _ : state) benchmark::DoNotOptimize(parloom::privacy::privacy_status(servers));
  // An average over the loop: 200 children in 100 iterations give 2.
  state.counters["children_per_call"] = benchmark::Counter(
      static_cast<double>(parloom::core::spawned_processes() - before) /
      static_cast<double>(state.iterations()));
}

void BM_PrivacyStatusNothingListening(benchmark::State& state) { run(state, ""); }
BENCHMARK(BM_PrivacyStatusNothingListening)->Unit(benchmark::kMillisecond);

// Differs from the benchmark above only in synthesis_provider, so the two results can be compared
// directly.
void BM_PrivacyStatusBundledNothingListening(benchmark::State& state) { run(state, "bundled"); }
BENCHMARK(BM_PrivacyStatusBundledNothingListening)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
