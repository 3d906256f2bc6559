// A throw-away HOME for one test: the data directory, the settings file and the local GBrain
// layout all live under it. The previous HOME and PATH come back when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>
#include <optional>
#include <string>

namespace parloom::testing {

class TempHome {
 public:
  TempHome() : saved_home_(get("HOME")), saved_path_(get("PATH")) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "parloom-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    restore("HOME", saved_home_);
    restore("PATH", saved_path_);
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below HOME, creating its folders.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_path_;
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The settings file of the data directory below HOME.
inline void write_settings(const TempHome& home, const nlohmann::json& settings) {
  home.write("Library/Application Support/de.halvard.parloom/settings.json", settings.dump());
}

// Each line of a JSON-lines file, parsed; none when the file is missing.
inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& p) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// The JSON lines of a file that another process appends to, once it holds `count` of them or
// after half a minute.
inline std::vector<nlohmann::json> wait_for_json_lines(const std::filesystem::path& p, std::size_t count) {
  std::vector<nlohmann::json> lines;
  for (int i = 0; i < 1500 && lines.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = json_lines(p);
  }
  return lines;
}

}  // namespace parloom::testing
