#include "paths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "core/environment.h"
#include "core/utf8.h"

namespace parloom::paths {

std::string home() { return core::env_var("HOME").value_or(""); }

std::string home_text() {
  std::string value = home();
  return core::utf8::is_valid(value) ? value : std::string();
}

std::filesystem::path dir(DirKind) {
  return std::filesystem::path(home()) / "Library/Application Support/de.halvard.parloom";
}

std::expected<void, std::string> make_data_dir() {
  const std::filesystem::path folder = dir(DirKind::Data);
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  // Best effort, as the settings file's own 0600: a folder that stays open still takes the files.
  if ((info.st_mode & 07777) != 0700) static_cast<void>(::chmod(folder.c_str(), 0700));
  return {};
}

std::filesystem::path log_file() {
  return std::filesystem::path(home()) / "Library/Logs" / "ferryDock.log";
}

}  // namespace parloom::paths
