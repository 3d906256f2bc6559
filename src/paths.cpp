/*
 * Derives the data folder and the log file from HOME, asked for anew on each call; with HOME unset
 * the paths come out relative.
 */
#include "paths.h"

#include "core/environment.h"
#include "core/files.h"
#include "core/utf8.h"

namespace parloom::paths {

std::string home() { return core::env_var("HOME").value_or(""); }

std::string home_text() {
  std::string value = home();
  // An ill-formed value gives the same empty text as an unset HOME.
  return core::utf8::is_valid(value) ? value : std::string();
}

std::filesystem::path dir(DirKind) {
  return std::filesystem::path(home()) / "Library/Application Support/de.halvard.parloom";
}

std::expected<void, std::string> make_data_dir() { return core::make_private_dir(dir(DirKind::Data)); }

std::filesystem::path log_file() {
  return std::filesystem::path(home()) / "Library/Logs" / "ferryDock.log";
}

}  // namespace parloom::paths
