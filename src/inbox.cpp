/*
 * Derives the inbox path from HOME; asking for it as text also creates the folders, and fails only
 * when no path can be derived.
 */
#include "inbox.h"

#include "core/environment.h"
#include "core/utf8.h"

namespace parloom::inbox {

std::optional<std::filesystem::path> default_inbox() {
  const auto home = core::env_var("HOME");
  if (!home || !core::utf8::is_valid(*home)) return std::nullopt;
  return std::filesystem::path(*home) / "Parloom Inbox";
}

std::expected<std::string, std::string> inbox_path() {
  const auto inbox = default_inbox();
  if (!inbox) {
    return std::unexpected(std::string(
        "Home-Verzeichnis nicht ermittelbar ($HOME / %USERPROFILE% fehlt) -- Inbox-Pfad kann nicht "
        "abgeleitet werden"));
  }
  std::error_code ignored;
  // Creates missing parents too, so this one call also makes the inbox; existing folders are left
  // alone.
  std::filesystem::create_directories(*inbox / "Importiert", ignored);
  return inbox->string();
}

}  // namespace parloom::inbox
