#include "core/port_holder.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/files.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace parloom::core {
namespace {

#ifdef __linux__

// Every local address of a listener that the kernel hands a connection to 127.0.0.1 to, as
// /proc/net/tcp{,6} write them: hexadecimal 32-bit words in host order (little-endian). Other
// addresses of 127/8 and ::1 are not reached; an IPv6-only "::" is not either, but the tables do
// not tell it from a dual-stack one. The IPv4-mapped forms exist only where IPV6_V6ONLY is off.
constexpr std::array<std::string_view, 5> loopback_reaching = {
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};
constexpr std::string_view listening_state = "0A";

// The inodes of the listening sockets that 127.0.0.1:`port` reaches; none when the tables
// cannot be read.
std::optional<std::set<std::string>> listening_inodes(std::uint16_t port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  bool read_any = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (read_file(table, text) != ReadOutcome::ok) continue;
    read_any = true;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.find(':');
      if (state != listening_state || colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
      const std::string_view address = std::string_view(local).substr(0, colon);
      if (std::ranges::find(loopback_reaching, address) == loopback_reaching.end()) continue;
      inodes.insert(inode);
    }
  }
  if (!read_any) return std::nullopt;
  return inodes;
}

bool holds_socket(pid_t pid, const std::set<std::string>& inodes) {
  if (pid <= 0) return false;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    const std::string text = target.native();
    if (text.starts_with("socket:[") && text.ends_with(']') && inodes.contains(text.substr(8, text.size() - 9))) {
      return true;
    }
  }
  return false;
}

PortHolder holder_of(std::uint16_t port, std::span<const pid_t> candidates) {
  const auto inodes = listening_inodes(port);
  if (!inodes) return PortHolder::unknown;
  if (inodes->empty()) return PortHolder::nobody;
  const bool held = std::ranges::any_of(candidates, [&](pid_t pid) { return holds_socket(pid, *inodes); });
  return held ? PortHolder::process : PortHolder::other;
}

#else

// lsof lists the listeners it may see: this account's always, another's only to an administrator.
PortHolder holder_of(std::uint16_t port, std::span<const pid_t> candidates) {
  const auto listed = run({.argv = {tool_path("lsof"), "-nP", "-t", "-iTCP:" + std::to_string(port),
                                    "-sTCP:LISTEN"},
                           .stderr_stream = Stream::null},
                          {.time_limit = limits::short_run});
  if (!listed || listed->timed_out) return PortHolder::unknown;
  bool someone = false;
  for (const auto line : utf8::split_lines(listed->out)) {
    const auto text = utf8::trim(line);
    if (text.empty()) continue;
    if (std::ranges::any_of(candidates, [&](pid_t pid) { return text == std::to_string(pid); })) {
      return PortHolder::process;
    }
    someone = true;
  }
  return someone ? PortHolder::other : PortHolder::unknown;
}

#endif

}  // namespace

PortHolder port_holder(std::uint16_t port, std::span<const pid_t> candidates) { return holder_of(port, candidates); }

}  // namespace parloom::core
