#include "integrations/updater_guard.h"

#include "core/files.h"
#include "core/temp_dir.h"
#include "settings/paths.h"

namespace parloom::updater_guard {
namespace {

namespace fs = std::filesystem;
using core::ipc::Args;
using core::ipc::Context;
using core::ipc::Mode;

}  // namespace

bool is_usable_dir(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  // A name of its own, made new: in a shared folder whatever another account placed under a
  // name is never opened, so never waited on, truncated or removed. The probe goes with its owner.
  return core::create_temp_file_in(folder, ".parloom-updater-probe-", "", "").has_value();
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
      // Folders a probe is made in may be slow to answer (a network home): never on the UI thread.
      {"ensure_updater_temp_dir", Mode::sync, true,
       [](const Args&, Context&) { return core::ipc::answer_from(ensure_updater_temp_dir()); }},
  };
}

}  // namespace parloom::updater_guard
