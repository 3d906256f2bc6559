// The application's own cost per pushed file: one capture session of 1,000 small Markdown files
// through the instant stand-in engine, in confirm mode (every preview answered with a decision, as
// the page does) and in auto mode. The CPU time of Parloom's own threads is counted; the engine's
// and the banner runner's run in child processes and are reported apart.
// Run: cmake --preset bench && cmake --build build --target bench_session && ./build/bench/bench_session [files]
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "capture/pipeline.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

#include "stand_in_engine.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Answers every preview with "push" from a thread of its own, as the page's decisions arrive
// through the command layer, and tells when the session has ended.
class DecidingApp final : public parloom::testing::RecordingAppHandle {
 public:
  explicit DecidingApp(std::shared_ptr<parloom::pipeline::Pipeline> pipeline)
      : pipeline_(std::move(pipeline)), decider_([this](std::stop_token stop) { decide(stop); }) {}
  ~DecidingApp() override {
    decider_.request_stop();
    wake_.notify_all();
  }

  void emit_all(std::string_view, const json& payload) override {
    if (!payload.is_object()) return;
    const std::string kind = payload.value("event", "");
    std::lock_guard lock(mutex_);
    if (kind == "preview_ready") {
      pending_.push_back(payload.at("session").get<std::uint64_t>());
      wake_.notify_all();
    } else if (kind == "pushed") {
      ++pushed_;
    } else if (kind == "session_done") {
      done_ = true;
      wake_.notify_all();
    }
  }
  void run_on_ui(std::function<void()> work) override { work(); }

  std::size_t wait_for_end() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return done_; });
    done_ = false;
    return std::exchange(pushed_, 0);
  }

 private:
  void decide(std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop.stop_requested() || !pending_.empty(); });
      if (pending_.empty()) continue;
      const auto session = pending_.front();
      pending_.pop_front();
      lock.unlock();
      static_cast<void>(parloom::pipeline::confirm_decision(*pipeline_, session, {.decision = "push"}));
    }
  }

  std::shared_ptr<parloom::pipeline::Pipeline> pipeline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::uint64_t> pending_;
  std::size_t pushed_ = 0;
  bool done_ = false;
  std::jthread decider_;
};

void run(const char* mode, bool no_confirm, const std::vector<std::string>& files) {
  auto pipeline = std::make_shared<parloom::pipeline::Pipeline>();
  DecidingApp app(pipeline);
  const double own_before = cpu_seconds(RUSAGE_SELF);
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const auto session = parloom::pipeline::spawn_session(app, pipeline, files, no_confirm, std::nullopt);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    std::exit(1);
  }
  const std::size_t pushed = app.wait_for_end();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double own = cpu_seconds(RUSAGE_SELF) - own_before;
  const double children = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  const auto per_file = [&](double seconds) { return seconds * 1000.0 / static_cast<double>(files.size()); };
  std::printf("| %s | %zu | %zu | %.2f ms | %.2f ms | %.2f ms |\n", mode, files.size(), pushed,
              per_file(own), per_file(children), per_file(wall));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1000;
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  parloom::bench::use_stand_in_engine(home, env);

  std::vector<std::string> files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "notiz-" + std::to_string(i) + ".md";
    files.push_back(home.write("in/" + name, "# Notiz " + std::to_string(i) + "\n\nEin kurzer Text.\n").string());
  }
  std::printf("| session | files | pushed | Parloom CPU per file | child CPU per file | wall per file |\n");
  std::printf("|---|---|---|---|---|---|\n");
  run("confirm (decision per file)", false, files);
  run("auto (GBRAIN_NO_CONFIRM)", true, files);
}
