#include "integrations/updater_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/temp_dir.h"
#include "settings/paths.h"

namespace parloom::updater_guard {
namespace {

namespace fs = std::filesystem;
using core::ipc::Args;
using core::ipc::Context;
using core::ipc::Mode;

constexpr const char* probe_name = ".parloom-updater-probe";

}  // namespace

bool is_usable_dir(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path probe = folder / probe_name;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::expected<void, std::string> ensure_updater_temp_dir() {
  const fs::path candidate = core::temp_dir();
  if (is_usable_dir(candidate)) return {};
  std::error_code ignored;
  fs::create_directories(candidate, ignored);
  if (is_usable_dir(candidate)) return {};
  const fs::path fallback = paths::dir(paths::DirKind::Data) / "updater-tmp";
  if (auto made = paths::make_folder(fallback); !made) return made;
  if (!is_usable_dir(fallback)) return std::unexpected(std::string("fallback temp dir not usable"));
  if (fallback != candidate) core::choose_temp_dir(fallback);
  return {};
}

std::vector<core::ipc::Command> commands() {
  return {
      {"ensure_updater_temp_dir", Mode::sync, false,
       [](const Args&, Context&) { return core::ipc::answer_from(ensure_updater_temp_dir()); }},
  };
}

}  // namespace parloom::updater_guard
