#include "core/private_temp.h"

#include "core/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  std::string pattern = (base / "parloom-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  made = pattern;
  made_in = base;
  return *made;
}

}  // namespace parloom::core
