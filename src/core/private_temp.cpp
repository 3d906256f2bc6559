#include "core/private_temp.h"

#include "core/files.h"
#include "core/temp_dir.h"

#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace parloom::core {

bool is_private_dir(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

std::expected<std::filesystem::path, std::string> private_temp_dir() {
  static std::mutex lock;
  // Never destroyed: a thread still at work while the process ends may ask for it.
  static auto& made = *new std::optional<std::filesystem::path>;
  static auto& made_in = *new std::filesystem::path;
  // When the process picks another temporary directory, its work files follow it there.
  const auto base = temp_dir();
  std::lock_guard guard(lock);
  // The system's temp cleaner removes folders left untouched for days, and once the name is free
  // anyone may take it: only the folder itself, still ours alone, is used again.
  if (made && made_in == base && is_private_dir(*made)) return *made;
  auto dir = create_private_dir(base, "parloom-");
  if (!dir) return std::unexpected(dir.error());
  made = std::move(*dir);
  made_in = base;
  return *made;
}

}  // namespace parloom::core
