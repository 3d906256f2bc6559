// A fresh HOME for tests of the llama-server children: the tool stand-ins (pkill among them; curl,
// tar and ps are the system's), a log of their calls and of every llama-server start, and readers
// for those logs and for the progress events sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tool_paths.h"
#include "llama.h"
#include "support/processes.h"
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

  static std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

  // The server program and these models as an install leaves them.
  void install_server_and(std::initializer_list<std::string_view> models) const {
    std::filesystem::create_directories(llama::bin_dir());
    std::filesystem::copy_file(PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server", llama::server_bin());
    for (const auto model : models) home_.write(llama::model_path(model).lexically_relative(home_.path()), "GGUF");
  }

  // The ports are fixed, and other runs on this machine (an end-to-end run of the application) may
  // hold them for a while: a test waits up to a minute and a half for them to be free before it
  // starts servers there.
  static bool ports_free_soon(std::initializer_list<std::uint16_t> ports) {
    const auto taken = [&] { return std::ranges::any_of(ports, [](std::uint16_t p) { return port_taken(p); }); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (taken() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return !taken();
  }
  static bool port_taken(std::uint16_t port) { return llama::http_code(llama::health_url(port)) != 0; }

  // One JSON value per line of the log `name` in HOME.
  std::vector<nlohmann::json> lines(const char* name) const { return json_lines(home_.path() / name); }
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

  static bool alive(pid_t pid) { return testing::alive(pid); }

  TempHome home_;
  ScopedEnv env_;
  RecordingAppHandle app_;
};

}  // namespace parloom::testing
