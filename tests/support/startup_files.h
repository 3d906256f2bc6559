// The paths of files taken from StartupFiles, for tests that look only at which files arrived.
#pragma once

#include <string>
#include <vector>

#include "capture/capture.h"

namespace parloom::testing {

inline std::vector<std::string> paths_of(const std::vector<capture::StartupFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  return paths;
}

}  // namespace parloom::testing
