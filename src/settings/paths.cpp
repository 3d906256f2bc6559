/*
 * Derives every path from HOME anew on each call, and creates folders so that the data directory
 * is private before anything is made inside it.
 */
#include "settings/paths.h"

#include <algorithm>

#include "core/environment.h"
#include "core/files.h"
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

std::expected<void, std::string> make_data_dir() { return core::make_private_dir(dir(DirKind::Data)); }

namespace {

bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& ancestor) {
  // Normalising resolves "." and ".." in the text alone; symbolic links are not followed.
  const std::filesystem::path inner = folder.lexically_normal();
  const std::filesystem::path outer = ancestor.lexically_normal();
  // Compares whole path components, so "/a/bc" does not lie within "/a/b", while a folder does lie
  // within itself.
  return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

}  // namespace

std::expected<void, std::string> make_folder(const std::filesystem::path& folder) {
  if (lies_within(folder, dir(DirKind::Data))) {
    if (auto made = make_data_dir(); !made) return made;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists leaves the error code clear and counts as made.
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::filesystem::path log_file() {
  return std::filesystem::path(home()) / "Library/Logs" / "ferryDock.log";
}

}  // namespace parloom::paths
