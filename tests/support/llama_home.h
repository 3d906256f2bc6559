// A fresh HOME for tests of the llama-server children: the tool stand-ins (pkill among them; curl,
// tar and ps are the system's), a log of their calls and of every llama-server start, and readers
// for those logs and for the progress events sent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tool_paths.h"
#include "local_ai/llama.h"
#include "support/model_ports.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

// A start of a model server that the test needs. Should another program have taken the fixed
// port while the test ran, the test says that it cannot run instead of failing.
#define PARLOOM_ASSERT_STARTED(start, port)                                         \
  do {                                                                              \
    const std::string start_error = error_of(start);                                \
    if (const auto why = reason_to_skip(start_error, port); !why.empty()) GTEST_SKIP() << why; \
    ASSERT_EQ(start_error, "");                                                     \
  } while (false)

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

  // Claims the model servers' ports for the test (see ModelPortClaim): an empty text when they
  // are the test's; else why the test cannot run, for GTEST_SKIP.
  std::string claim_ports(std::initializer_list<std::uint16_t> ports) {
    port_claim_.emplace(ports);
    return port_claim_->why_not();
  }

  // Whether something listens on the port, whether or not it answers.
  static bool port_taken(std::uint16_t port) { return model_port_taken(port); }

  // The server on `port` answers its health check within `seconds`: one request that a busy
  // machine slows past curl's limit decides nothing.
  static bool answers_soon(std::uint16_t port, std::uint32_t seconds = 30) { return llama::wait_healthy(port, seconds); }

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

  // Why a failed start cannot count against the test: another program holds its port, so the
  // start refused it, or our server left and something else listens there. Our own server that
  // still holds the port after its time is a fault and gives no reason. Empty for a start that
  // worked.
  std::string reason_to_skip(const std::string& start_error, std::uint16_t port) const {
    if (start_error.empty()) return {};
    const bool refused = start_error == "Port " + std::to_string(port) + " ist von einem anderen Programm belegt";
    if (!refused && (!port_taken(port) || own_server_on(port))) return {};
    return "another program took port " + std::to_string(port) + " during the test: " + start_error;
  }

  // Whether a server this test started for `port` still runs.
  bool own_server_on(std::uint16_t port) const {
    return std::ranges::any_of(llama_starts(), [&](const nlohmann::json& start) {
      const auto& argv = start["argv"];
      const auto flag = std::find(argv.begin(), argv.end(), "--port");
      return flag != argv.end() && std::next(flag) != argv.end() && *std::next(flag) == std::to_string(port) &&
             alive(start["pid"].get<pid_t>());
    });
  }

  TempHome home_;
  ScopedEnv env_;
  RecordingAppHandle app_;
  std::optional<ModelPortClaim> port_claim_;
};

}  // namespace parloom::testing
