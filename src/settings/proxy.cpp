/*
 * Turns the system's proxy settings into environment pairs. The output of scutil is read line by
 * line into a flat key map and a separate list of exceptions, from which the pairs are then built.
 * The first call's result, even an empty one, is kept for the life of the process.
 */
#include "settings/proxy.h"

#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace parloom::proxy {
namespace {

using core::utf8::trim;

std::string value_of(const std::map<std::string, std::string, std::less<>>& keys, std::string_view key) {
  const auto it = keys.find(key);
  return it == keys.end() ? std::string() : it->second;
}

// "http://host:port" when the kind is enabled and has a host.
std::string proxy_address(const std::map<std::string, std::string, std::less<>>& keys,
                          std::string_view kind) {
  const std::string prefix(kind);
  // The kind is the key prefix: "HTTPS" looks up HTTPSEnable, HTTPSProxy and HTTPSPort, and a
  // missing key reads as empty, so it counts as not enabled.
  if (value_of(keys, prefix + "Enable") != "1") return {};
  const std::string host = value_of(keys, prefix + "Proxy");
  if (host.empty()) return {};
  const std::string port = value_of(keys, prefix + "Port");
  return "http://" + host + ":" + (port.empty() ? "8080" : port);
}

core::EnvPairs read_system_proxy() {
  core::ProcessSpec launch{.argv = {core::tool_path("/usr/sbin/scutil"), "--proxy"}};
  const auto result = core::run(launch, {.input = std::string(), .time_limit = core::limits::short_run});
  // A failed run gives the same empty result as no proxy set.
  if (!result || !result->success()) return {};
  return parse_scutil_proxy(core::utf8::lossy(result->out));
}

}  // namespace

core::EnvPairs parse_scutil_proxy(std::string_view text) {
  std::map<std::string, std::string, std::less<>> keys;
  std::vector<std::string> exceptions;
  bool in_exceptions = false;
  for (const std::string_view raw : core::utf8::split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.starts_with("ExceptionsList")) {
      in_exceptions = true;
      continue;
    }
    const auto colon = line.find(':');
    // Entries of the list, such as "0 : *.local", are keyed by index, so they go to the exceptions
    // and stay out of the key map until the closing brace.
    if (in_exceptions) {
      if (line.starts_with("}")) {
        in_exceptions = false;
      } else if (colon != std::string_view::npos) {
        // Cutting at the first colon keeps later ones in the value: "1 : fe80::1" yields
        // "fe80::1".
        const auto exception = trim(line.substr(colon + 1));
        if (!exception.empty()) exceptions.emplace_back(exception);
      }
      continue;
    }
    if (colon != std::string_view::npos) {
      keys.insert_or_assign(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
    }
  }

  core::EnvPairs pairs;
  for (const auto& [kind, upper, lower] : {std::tuple{"HTTPS", "HTTPS_PROXY", "https_proxy"},
                                           std::tuple{"HTTP", "HTTP_PROXY", "http_proxy"}}) {
    const std::string address = proxy_address(keys, kind);
    if (address.empty()) continue;
    pairs.emplace_back(upper, address);
    pairs.emplace_back(lower, address);
  }
  if (!pairs.empty()) {
    std::string excluded = "localhost,127.0.0.1,::1";
    for (const auto& e : exceptions) excluded += "," + e;
    pairs.emplace_back("NO_PROXY", excluded);
    pairs.emplace_back("no_proxy", excluded);
  }
  return pairs;
}

core::EnvPairs system_proxy_env() {
  // A function-local static is initialised once, and concurrent first callers wait for it. It is
  // never destroyed, so an engine started while the process ends still finds it.
  static const auto& pairs = *new const core::EnvPairs(read_system_proxy());
  return pairs;
}

}  // namespace parloom::proxy
