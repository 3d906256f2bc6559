#include "core/private_temp.h"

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
  std::lock_guard guard(lock);
  if (made) return *made;
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string pattern = (base / "parloom-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  made = pattern;
  return *made;
}

}  // namespace parloom::core
