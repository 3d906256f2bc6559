#include "core/private_temp.h"

#include "core/files.h"
#include "core/temp_dir.h"

#include <mutex>
#include <optional>

namespace parloom::core {

std::expected<std::filesystem::path, std::string> private_temp_dir() {
  static std::mutex lock;
  // Never destroyed: a thread still at work while the process ends may ask for it.
  static auto& made = *new std::optional<std::filesystem::path>;
  static auto& made_in = *new std::filesystem::path;
  // When the process picks another temporary directory, its work files follow it there.
  const auto base = temp_dir();
  std::lock_guard guard(lock);
  if (made && made_in == base) return *made;
  auto dir = create_private_dir(base, "parloom-");
  if (!dir) return std::unexpected(dir.error());
  made = std::move(*dir);
  made_in = base;
  return *made;
}

}  // namespace parloom::core
