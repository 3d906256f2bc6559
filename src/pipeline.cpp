#include "pipeline.h"

#include <filesystem>

#include "core/environment.h"
#include "paths.h"

namespace parloom::pipeline {
namespace {

constexpr const char* fallback_system_path = "/usr/bin:/bin:/usr/sbin:/sbin";

std::string inherited_path_or_fallback() {
  const auto inherited = core::env_var("PATH");
  return inherited && !inherited->empty() ? *inherited : fallback_system_path;
}

}  // namespace

std::string build_path_env() {
  const auto local_bin = std::filesystem::path(paths::home()) / ".local/bin";
  return "/opt/homebrew/bin:/usr/local/bin:" + local_bin.string() + ":" +
         inherited_path_or_fallback();
}

}  // namespace parloom::pipeline
