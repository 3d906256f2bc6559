// Changes variables of this process for one test and puts the old values back at its end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/environment.h"

namespace parloom::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would restore the same variables a second time, at its own end.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // No value means the variable did not exist before, so it is removed rather than set to an
      // empty text.
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Must run before the change. Only the first value per name is kept: with X at "o", setting "a"
  // and then "b" still restores "o".
  void remember(const std::string& name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    saved_.emplace_back(name, core::env_var(name.c_str()));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace parloom::testing
