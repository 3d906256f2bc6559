// What AI assistants need to reach the knowledge base through Parloom: the skill text, copied where
// two assistants look for it, exported and packed for others; and the engine's stdio MCP server,
// registered with Claude Desktop and Codex and packed as a desktop extension.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "settings/settings.h"

namespace parloom::skill {

using TextResult = std::expected<std::string, std::string>;

// ---- skill text --------------------------------------------------------------------------------

std::filesystem::path claude_skill_path();
std::filesystem::path codex_prompt_path();
std::filesystem::path exported_skill_path();
std::filesystem::path skill_package_dir();

// The app's "skill/SKILL.md", else the developer checkout's copy; or the error text.
TextResult rendered_skill(const core::AppHandle& app);

struct SkillStatus {
  bool claude_installed = false;
  bool claude_current = false;
  bool codex_installed = false;
  bool codex_current = false;
  bool codex_available = false;
  std::string claude_path;
};
core::ipc::Value to_json(const SkillStatus& status);

SkillStatus skill_status(const core::AppHandle& app);
// target "claude" or "codex", exactly.
TextResult install_skill(const core::AppHandle& app, std::string_view target);
TextResult export_skill(const core::AppHandle& app);
TextResult export_skill_package(const core::AppHandle& app);

// ---- MCP registrations -------------------------------------------------------------------------

struct McpStatus {
  bool desktop_available = false;
  bool desktop_configured = false;
  bool codex_available = false;
  bool codex_configured = false;
};
core::ipc::Value to_json(const McpStatus& status);

struct McpEndpoints {
  std::string proxy_command;
  std::string local_http_url;
  std::string gbrain_url;
};
core::ipc::Value to_json(const McpEndpoints& endpoints);

std::filesystem::path claude_desktop_dir();
std::filesystem::path claude_desktop_config_path();
std::filesystem::path codex_config_path();
std::filesystem::path extension_dir();

// The "mcpServers" object of Claude Desktop's configuration; none when the file is missing,
// unreadable or not of that form.
std::optional<nlohmann::json> desktop_mcp_servers();
// Whether Codex's configuration holds the table "mcp_servers.Parloom", under any header that names
// it; false for a file that does not parse.
bool codex_mcp_configured();
McpStatus mcp_status();
McpEndpoints mcp_endpoints(const core::AppHandle& app, const settings::Settings& settings);

// The edits of the client files, on their text (none: no file yet): the new text, or the error
// that leaves the file as it is. `interpreter` and `script` form the MCP server command.
TextResult edited_desktop_config(std::optional<std::string_view> text, const std::string& interpreter,
                                 const std::string& script);
// The Codex edit refuses a text that does not parse, and a result that would not, with the
// file's name and the parser's message.
TextResult edited_codex_config(std::string_view text, const std::string& interpreter, const std::string& script);
// A client configuration as it is written back: sorted keys (nlohmann's json orders them by
// their bytes), two spaces, no final line feed.
std::string pretty(const nlohmann::json& value);
// Parloom's entries in Claude Desktop's "mcpServers", with those of earlier versions.
inline constexpr std::array<const char*, 3> desktop_entry_names = {"Parloom", "parloom", "gbrain"};
// Takes Parloom's entries out of a Claude Desktop "mcpServers"
// object; whether any was there.
bool remove_desktop_entries(nlohmann::json& servers);
// Cuts the table "mcp_servers.Parloom" with its sub-tables out of a Codex configuration, found by
// a TOML parser: each header's line and the lines of its keys and values, every other byte
// (comments and blank lines before the next header too) kept; whether there was one. A text that
// does not parse is refused with "config.toml hat unerwartetes Format: " and the parser's message,
// a table that shares its lines with other values with that text alone; the text stays as it was.
std::expected<bool, std::string> cut_codex_section(std::string& text);
// A TOML basic string: backslash before backslash and double quote, \t \r \n, and \uXXXX for
// the other control characters.
std::string toml_quoted(std::string_view value);
// The extension's manifest.json.
std::string manifest_text(const std::string& interpreter, const std::string& script);

TextResult install_desktop_mcp(const core::AppHandle& app);
TextResult install_codex_mcp(const core::AppHandle& app);
TextResult export_desktop_extension(const core::AppHandle& app);

// skill_status, install_skill, export_skill, export_skill_package, mcp_status, mcp_endpoints,
// install_desktop_mcp, install_codex_mcp, export_desktop_extension.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::skill
