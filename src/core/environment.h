// The environment handed to a child process: an ordered list of NAME=value pairs in which a
// later value of the same name replaces the earlier one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parloom::core {

class Environment {
 public:
  using Entry = std::pair<std::string, std::string>;

  // This process's environment as it was started, less what `set_own_env` set for itself.
  static Environment inherited();

  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> to_strings() const;

 private:
  std::vector<Entry> entries_;
};

// Ordered (name, value) pairs applied to a child's environment in list order, so a later pair of
// the same name wins. A pair with an empty value removes the variable.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

void apply_env(Environment& environment, const EnvPairs& pairs);

// A variable of this process's own environment.
std::optional<std::string> env_var(const char* name);

// Sets a variable for this process alone (the settings of the web engine it runs), before any
// other thread runs: `Environment::inherited` gives children the value it had before, or none.
void set_own_env(const char* name, const std::string& value);

}  // namespace parloom::core
