#include "integrations/mcp_activity.h"

#include <algorithm>
#include <string>

#include "core/files.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::mcp_activity {

std::filesystem::path activity_path() { return paths::dir(paths::DirKind::Data) / "mcp_activity.jsonl"; }

std::vector<core::ipc::Value> parse_activity_lines(std::string_view text, std::size_t limit) {
  std::vector<core::ipc::Value> entries;
  if (text.empty() || limit == 0) return entries;
  // A final line feed ends the last line; it does not start another one.
  std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  std::size_t index = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
  while (entries.size() < limit) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 costs only itself, like any other line that is not an object.
    if (core::utf8::is_valid(line)) {
      if (auto parsed = core::parse_ordered_json_text(line); parsed && parsed->is_object()) {
        (*parsed)["id"] = index;
        entries.push_back(std::move(*parsed));
      }
    }
    if (start == 0) break;
    end = start - 1;
    --index;
  }
  return entries;
}

std::vector<core::ipc::Value> get_mcp_activity() {
  std::string content;
  if (core::read_file(activity_path(), content) != core::ReadOutcome::ok) return {};
  return parse_activity_lines(content);
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // The log grows without bound: reading it never holds up the UI thread.
  return {{"get_mcp_activity", Mode::sync, true, [](const Args&, Context&) -> core::ipc::Answer {
             return core::ipc::Value(get_mcp_activity());
           }}};
}

}  // namespace parloom::mcp_activity
