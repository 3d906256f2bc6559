/*
 * Resolves programs and download addresses through two optional environment variables, looked up
 * on each call.
 */
#include "core/tool_paths.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/environment.h"

namespace parloom::core {

std::string tool_path(std::string_view program) {
  const auto dir = env_var(tools_dir_variable);
  if (!dir || dir->empty()) return std::string(program);
  const auto name = std::filesystem::path(program).filename();
  if (name.empty()) return std::string(program);
  const auto candidate = std::filesystem::path(*dir) / name;
  struct stat st {};
  // The S_ISREG test keeps out a folder of that name, which can pass X_OK too.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(candidate.c_str(), X_OK) == 0) {
    return candidate.string();
  }
  return std::string(program);
}

std::string download_url(std::string_view host, std::string_view path) {
  const auto replaced = env_var(download_host_variable);
  std::string url = replaced && !replaced->empty() ? *replaced : std::string(host);
  while (url.ends_with('/')) url.pop_back();
  return url + std::string(path);
}

}  // namespace parloom::core
