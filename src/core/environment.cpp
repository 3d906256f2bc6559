#include "core/environment.h"

#include <algorithm>
#include <cstdlib>

#include "core/temp_dir.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace parloom::core {

Environment Environment::inherited() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // The process's own pick of a temporary directory lives outside its environment.
  if (auto folder = chosen_temp_dir()) env.set("TMPDIR", folder->string());
  return env;
}

void Environment::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == name; });
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(name), std::move(value));
  }
}

void Environment::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Environment::to_strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) out.push_back(key + "=" + value);
  return out;
}

void apply_env(Environment& environment, const EnvPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    if (value.empty()) {
      environment.remove(name);
    } else {
      environment.set(name, value);
    }
  }
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace parloom::core
