// The download stand-in (stand-ins/downloads/serve.py) for one test: serves the fixtures on a free
// loopback port, with faults chosen per path, and points PARLOOM_DOWNLOAD_HOST at itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/tool_paths.h"
#include "scoped_env.h"
#include "temp_home.h"

namespace parloom::testing {

class DownloadHost {
 public:
  explicit DownloadHost(const std::filesystem::path& work_dir) : dir_(work_dir / "downloads-host") {
    std::filesystem::create_directories(dir_);
    const auto port_file = dir_ / "port";
    const auto built = core::run({.argv = {"python3", PARLOOM_SOURCE_DIR "/stand-ins/downloads/fixtures.py",
                                           fixture_root().string()}});
    if (!built || !built->success()) throw std::runtime_error("fixtures.py failed");
    auto child = core::ChildProcess::spawn(
        {.argv = {"python3", PARLOOM_SOURCE_DIR "/stand-ins/downloads/serve.py", "--root", fixture_root().string(),
                  "--port-file", port_file.string(), "--log", log().string(), "--rules",
                  (dir_ / "rules.json").string()},
         .stdout_stream = core::Stream::null,
         .stderr_stream = core::Stream::null});
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    for (int i = 0; i < 1500 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string port = read_file(port_file);
    while (!port.empty() && (port.back() == '\n')) port.pop_back();
    url_ = "http://127.0.0.1:" + port;
    env_.set(core::download_host_variable, url_);
  }
  ~DownloadHost() {
    child_->kill_group();
    child_->wait();
  }
  DownloadHost(const DownloadHost&) = delete;
  DownloadHost& operator=(const DownloadHost&) = delete;

  const std::string& url() const { return url_; }

  // The file served for a URL path.
  std::filesystem::path fixture(std::string_view url_path) const {
    return fixture_root() / std::string(url_path.substr(1));
  }

  // Faults by URL path ("no-length", "break-once-at=60", "slow=65536", …), read on every request.
  void set_rules(const nlohmann::json& rules) const {
    (void)core::write_file_atomically(dir_ / "rules.json", rules.dump(), 0644);
  }

  // Every request so far: {"method", "path", "range"}.
  std::vector<nlohmann::json> requests() const { return json_lines(log()); }

  // The GET requests for one URL path, as the client first asked for it.
  std::vector<nlohmann::json> gets(std::string_view path) const {
    std::vector<nlohmann::json> found;
    for (auto& request : requests()) {
      if (request["method"] == "GET" && request["path"] == path) found.push_back(request);
    }
    return found;
  }

 private:
  std::filesystem::path log() const { return dir_ / "requests.log"; }
  std::filesystem::path fixture_root() const { return dir_ / "fixtures"; }

  std::filesystem::path dir_;
  std::string url_;
  ScopedEnv env_;
  std::optional<core::ChildProcess> child_;
};

}  // namespace parloom::testing
