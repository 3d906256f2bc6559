// The engine of tests/fixtures/scripted_engine.py behind a throw-away home: knowledge bases whose
// answers a test chooses per profile, and the log of every run (arguments and stdin).
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "scoped_env.h"
#include "settings/settings.h"
#include "temp_home.h"

namespace parloom::testing {

class ScriptedEngine {
 public:
  TempHome home;
  ScopedEnv env;

  ScriptedEngine() {
    std::filesystem::create_directories(pids_dir());
    // A version manager's "python3" can be a wrapper script that takes longer than the engine.
    env.set("FERRYDOCK_PYTHON", std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
    env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/tests/fixtures/scripted_engine.py");
    env.set("SCRIPTED_ENGINE_PLAN", plan_path().string());
    env.set("SCRIPTED_ENGINE_LOG", log_path().string());
    env.set("SCRIPTED_ENGINE_PIDS", pids_dir().string());
    env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env.set("TMPDIR", temp_dir().string());
    std::filesystem::create_directories(temp_dir());
    write_plan();
  }

  // Knowledge bases as (id, name); each one's URL is "kb:" + id, the key of its plan.
  void profiles(const std::vector<std::pair<std::string, std::string>>& bases,
                const std::string& default_id = "") {
    settings::Settings s;
    for (const auto& [id, name] : bases) {
      s.gbrain_profiles.push_back({.id = id, .name = name, .url = "kb:" + id});
    }
    s.default_gbrain = default_id.empty() && !bases.empty() ? bases.front().first : default_id;
    const auto written = settings::write_settings_file(s);
    if (!written) throw std::runtime_error(written.error());
  }

  void answer(const std::string& id, const nlohmann::json& run_plan) {
    plan_["kb:" + id] = run_plan;
    write_plan();
  }

  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Waits for `count` hanging engines to be up; their (engine, grandchild) pids.
  std::vector<std::pair<int, int>> hanging(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::pair<int, int>> found;
      for (const auto& entry : std::filesystem::directory_iterator(pids_dir())) {
        if (entry.path().extension() == ".tmp") continue;
        std::istringstream text(read_file(entry.path()));
        int pid = 0, grandchild = 0;
        text >> pid >> grandchild;
        found.emplace_back(pid, grandchild);
      }
      if (found.size() >= count) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::filesystem::path temp_dir() const { return home.path() / "tmp"; }

 private:
  std::filesystem::path plan_path() const { return home.path() / "plan.json"; }
  std::filesystem::path log_path() const { return home.path() / "calls.jsonl"; }
  std::filesystem::path pids_dir() const { return home.path() / "pids"; }
  void write_plan() const { std::ofstream(plan_path()) << plan_.dump(); }

  nlohmann::json plan_ = nlohmann::json::object();
};

// Whether the process has ended (gone, or a zombie nobody reaped yet).
inline bool process_ended(int pid) { return !alive(pid); }

// The Markdown pages of each stand-in knowledge base below `store` (a folder per base, its URL in
// the folder's .brain.json), by URL, in name order.
inline std::map<std::string, std::vector<std::filesystem::path>> stand_in_pages(const std::filesystem::path& store) {
  std::map<std::string, std::vector<std::filesystem::path>> by_url;
  std::error_code ec;
  for (const auto& base : std::filesystem::directory_iterator(store, ec)) {
    const auto marker = base.path() / ".brain.json";
    if (!std::filesystem::exists(marker)) continue;
    auto& pages = by_url[nlohmann::json::parse(read_file(marker))["url"].get<std::string>()];
    for (const auto& page : std::filesystem::directory_iterator(base.path())) {
      if (page.path().extension() == ".md") pages.push_back(page.path());
    }
    std::sort(pages.begin(), pages.end());
  }
  return by_url;
}

// Polls until the process has ended, for at most a few seconds.
inline bool ends_soon(int pid) {
  for (int i = 0; i < 250; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace parloom::testing
