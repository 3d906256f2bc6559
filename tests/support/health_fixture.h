// The local model servers as the health checks see them: tests/fixtures/health/curl answers each
// port with the code a test chooses and logs every request, so no server has to run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/tool_paths.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace parloom::testing {

class HealthFixture {
 public:
  // `codes`: what curl prints per port ("200", "503", "hang", …); an absent port is not listening.
  HealthFixture(const TempHome& home, const std::map<std::uint16_t, std::string>& codes)
      : log_(home.path() / "curl-requests.log") {
    env_.set(core::tools_dir_variable, (std::filesystem::path(PARLOOM_SOURCE_DIR) / "tests/fixtures/health").string());
    env_.set("HEALTH_LOG", log_.string());
    for (int port : {8766, 8767, 8768}) env_.unset("HEALTH_CODE_" + std::to_string(port));
    for (const auto& [port, code] : codes) env_.set("HEALTH_CODE_" + std::to_string(port), code);
  }

  void set(const std::string& name, const std::string& value) { env_.set(name, value); }

  // Each request's arguments after "curl", in the order they were made.
  std::vector<std::vector<std::string>> requests() const {
    std::vector<std::vector<std::string>> all(1);
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    return all;
  }

  // The health request curl gets for one port.
  static std::vector<std::string> health_request(std::uint16_t port) {
    return {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
            "http://127.0.0.1:" + std::to_string(port) + "/health"};
  }

 private:
  ScopedEnv env_;
  std::filesystem::path log_;
};

}  // namespace parloom::testing
