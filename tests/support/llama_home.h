// A fresh HOME for tests of the llama-server children: the tool stand-ins (pkill among them; curl,
// tar and ps are the system's), a log of their calls and of every llama-server start, and readers
// for those logs and for the progress events sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_paths.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::testing {

class LlamaHome : public ::testing::Test {
 protected:
  LlamaHome() {
    env_.set(core::tools_dir_variable, PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.log").string());
    env_.set("PARLOOM_STANDIN_LLAMA_LOG", (home_.path() / "llama.log").string());
    env_.set("PARLOOM_STANDIN_LLAMA_LOAD_MS", "300");
    env_.unset("PARLOOM_STANDIN_LLAMA_MODE");
  }

  // One JSON value per line of the log `name` in HOME.
  std::vector<nlohmann::json> lines(const char* name) const {
    std::vector<nlohmann::json> all;
    std::istringstream in(read_file(home_.path() / name));
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
    return all;
  }
  std::vector<nlohmann::json> llama_starts() const { return lines("llama.log"); }
  std::vector<nlohmann::json> tool_calls(std::string_view tool) const {
    std::vector<nlohmann::json> found;
    for (auto& call : lines("tools.log")) {
      if (call["tool"] == tool) found.push_back(call["argv"]);
    }
    return found;
  }

  // The phases of the events sent so far, each run of one phase once; every event is `event`.
  std::vector<std::string> phases(std::string_view event) const {
    std::vector<std::string> seen;
    for (const auto& sent : app_.events()) {
      EXPECT_EQ(sent.name, event);
      const auto phase = sent.payload["phase"].get<std::string>();
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    }
    return seen;
  }

  // Running, not merely unreaped.
  static bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") != 0;
  }

  TempHome home_;
  ScopedEnv env_;
  RecordingAppHandle app_;
};

}  // namespace parloom::testing
