/*
 * Builds the environment that child processes get from three sources: the process's own variables,
 * the values that set_own_env replaced, and the chosen temporary folder. set_own_env records what
 * a variable was before it changes it, and inherited puts that record back over the copied list.
 * The record has no lock, so set_own_env must be done before other threads start.
 */
#include "core/environment.h"

#include <algorithm>
#include <cstdlib>

#include "core/temp_dir.h"

extern char** environ;  // NOLINT: POSIX declares it nowhere else

namespace parloom::core {

namespace {

// What each variable set by set_own_env was before; written only while no other thread runs.
std::vector<std::pair<std::string, std::optional<std::string>>>& own_variables() {
  static std::vector<std::pair<std::string, std::optional<std::string>>> before;
  return before;
}

}  // namespace

void set_own_env(const char* name, const std::string& value) {
  auto& before = own_variables();
  // Only the first change of a name is recorded: a second one would take the process's own setting
  // for the value it had before.
  if (std::none_of(before.begin(), before.end(), [&](const auto& own) { return own.first == name; })) {
    before.emplace_back(name, env_var(name));
  }
  ::setenv(name, value.c_str(), 1);
}

Environment Environment::inherited() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // An entry without "=" or with an empty name is left out. The first "=" divides, so "A=b=c" is
    // A with the value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    env.set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // Comes after the copy, which holds the process's own settings by now; a variable that was unset
  // before is taken out again.
  for (const auto& [name, value] : own_variables()) {
    if (value) {
      env.set(name, *value);
    } else {
      env.remove(name);
    }
  }
  // The process's own pick of a temporary directory lives outside its environment.
  if (auto folder = chosen_temp_dir()) env.set("TMPDIR", folder->string());
  return env;
}

void Environment::set(std::string name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == name; });
  if (it != entries_.end()) {
    // Replaced where it stands, so the name keeps its place in the list and occurs once.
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
  // Unset is none, while a variable set to nothing is an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace parloom::core
