/*
 * Keeps one optional folder for the whole process behind a mutex. Readers get a copy made under
 * the lock, and TMPDIR is looked up, on each call, only while no folder is picked.
 */
#include "core/temp_dir.h"

#include <mutex>

#include "core/environment.h"

namespace parloom::core {
namespace {

struct Chosen {
  std::mutex lock;
  std::optional<std::filesystem::path> folder;
};

Chosen& chosen() {
  // Never destroyed: a thread still at work while the process ends may ask for it.
  static auto& value = *new Chosen;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> chosen_temp_dir() {
  auto& value = chosen();
  std::lock_guard guard(value.lock);
  return value.folder;
}

std::filesystem::path temp_dir() {
  if (auto folder = chosen_temp_dir()) return *folder;
  const auto variable = env_var("TMPDIR");
  // An empty TMPDIR counts as unset, since an empty path would make file names relative to the
  // working directory.
  return variable && !variable->empty() ? std::filesystem::path(*variable) : std::filesystem::path("/tmp");
}

void choose_temp_dir(std::filesystem::path folder) {
  auto& value = chosen();
  std::lock_guard guard(value.lock);
  value.folder = std::move(folder);
}

void forget_chosen_temp_dir() {
  auto& value = chosen();
  std::lock_guard guard(value.lock);
  value.folder.reset();
}

}  // namespace parloom::core
