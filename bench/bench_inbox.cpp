// The inbox watcher's cost: idle for 60 s over three watch folders (after its first pass it
// should run none, start no child and use next to no CPU), and 1,000 settled files saved at once
// into one folder (one pass takes them all).
// Run: cmake --preset bench && cmake --build build --target bench_inbox && ./build/bench/bench_inbox [idle seconds]
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/lib.h"
#include "app/state.h"
#include "capture/inbox.h"
#include "core/process.h"
#include "core/services.h"
#include "own_cpu.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using parloom::bench::own_cpu_ms;

void watch(const std::vector<fs::path>& folders) {
  auto s = parloom::settings::Settings::defaults();
  s.watch_folders.clear();
  for (const auto& folder : folders) s.watch_folders.push_back({folder.string(), false, ""});
  if (!parloom::settings::write_settings_file(s)) std::exit(1);
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  parloom::testing::TempHome home;
  const std::vector<fs::path> folders{home.path() / "a", home.path() / "b", home.path() / "c"};
  watch(folders);
  parloom::testing::RecordingAppHandle app;
  auto state = parloom::make_shared_state();
  parloom::core::Services services;
  parloom::inbox::start_watcher(parloom::lib::watch_targets({app, *state}), services);

  // Idle: the first pass, then nothing.
  if (!wait_until([] { return parloom::inbox::passes_run() >= 1; }, 10s)) return 1;
  std::this_thread::sleep_for(100ms);
  const auto passes_before = parloom::inbox::passes_run();
  const auto children_before = parloom::core::spawned_processes();
  const double cpu_before = own_cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  std::printf("idle %d s, three folders: %llu passes after the first, %llu children, %.2f ms CPU\n", idle_seconds,
              static_cast<unsigned long long>(parloom::inbox::passes_run() - passes_before),
              static_cast<unsigned long long>(parloom::core::spawned_processes() - children_before),
              own_cpu_ms() - cpu_before);

  // A burst: 1,000 files, already settled, appear at once in a watched folder.
  const auto settled_files = [&](const fs::path& into) {
    const fs::path staging = home.path() / "staging";
    fs::create_directories(staging);
    const auto past = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() - 10s).time_since_epoch())
                          .count();
    for (int i = 0; i < 1000; ++i) {
      const fs::path file = staging / ("note-" + std::to_string(i) + ".md");
      std::ofstream(file) << "Notiz " << i << "\n";
      const utimbuf times{past, past};
      ::utime(file.c_str(), &times);
    }
    for (const auto& entry : fs::directory_iterator(staging)) fs::rename(entry.path(), into / entry.path().filename());
  };
  const auto burst_passes = parloom::inbox::passes_run();
  settled_files(folders[0]);
  std::size_t handed = 0;
  if (!wait_until([&] { return (handed += state->startup_files->take().size()) > 0; }, 10s)) return 1;
  // Anything the first pass left would arrive with the next ones.
  std::this_thread::sleep_for(5s);
  handed += state->startup_files->take().size();
  std::printf("1,000 files at once, running watcher: %zu handed over, %llu passes\n", handed,
              static_cast<unsigned long long>(parloom::inbox::passes_run() - burst_passes));
  services.stop(2s);

  // The pass itself over 1,000 settled files.
  settled_files(folders[1]);
  const double cpu_before_pass = own_cpu_ms();
  const auto pass_started = Clock::now();
  parloom::inbox::watch_pass(parloom::lib::watch_targets({app, *state}));
  const double pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - pass_started).count();
  const double pass_cpu = own_cpu_ms() - cpu_before_pass;
  std::printf("one pass taking 1,000 files: %.1f ms (%.1f ms CPU), %zu handed over\n", pass_ms, pass_cpu,
              state->startup_files->take().size());
  const auto empty_started = Clock::now();
  parloom::inbox::watch_pass(parloom::lib::watch_targets({app, *state}));
  std::printf("a pass over the three folders with nothing new: %.2f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - empty_started).count());
  return 0;
}
