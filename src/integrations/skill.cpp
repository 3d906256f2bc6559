/*
 * Puts Parloom's skill text and its MCP server entry where Claude and Codex look for them, and
 * reports which of them are in place. The skill functions all start from rendered_skill and write
 * its text to a client's folder or into a zip package. The MCP installs read the client's
 * configuration, hand the text to an edited_... function that works on text alone, and write the
 * result back only if that edit succeeded. Nothing is cached: each status call reads the files
 * again. The commands at the end expose these functions; failures travel through them as text for
 * the user.
 */
#include "integrations/skill.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "core/files.h"
#include "core/json_text.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/toml_text.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "integrations/mcp_http.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A Parloom table that shares its lines with the user's other values cannot be cut alone.
constexpr std::string_view codex_format_text = "config.toml hat unerwartetes Format";
// Used both for the run and for the message after a timeout, so the time named to the user is the
// time that was waited.
constexpr auto ditto_limit = core::limits::conversion;
// The spelling that gets written. An existing table is looked up by its keys below, so a
// differently spelled header is still found and replaced.
constexpr std::string_view codex_header = "[mcp_servers.Parloom]";
// The same table as keys: any header that names it ("[mcp_servers.\"Parloom\"]", "[ mcp_servers . Parloom ]").
constexpr std::array<std::string_view, 2> codex_table = {"mcp_servers", "Parloom"};

// The parser's own text says where the file went wrong; the refusal names the file, as for
// Claude Desktop's.
std::string codex_parse_refusal(std::string_view parser_text) {
  // The fixed sentence comes first and the parser's detail follows after a colon, so this refusal
  // and the one for an inseparable table begin alike.
  return std::string(codex_format_text) + ": " + std::string(parser_text);
}

fs::path home() { return fs::path(paths::home()); }

std::string path_text(const fs::path& path) { return core::utf8::lossy(path.string()); }

// With the error_code overload a missing or inaccessible path counts as "no folder" instead of
// throwing. A link to a folder counts as a folder.
bool is_dir(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// The user may keep these files as links into a folder of their own: the link stays and its
// target takes the new text.
std::expected<void, std::string> write_owned(const fs::path& path, std::string_view content) {
  // On a first install the folders above the file, such as ~/.claude/skills/parloom, may not exist
  // yet, so they are made before the write.
  if (auto made = paths::make_folder(path.parent_path()); !made) return made;
  return core::write_file_through_links(path, content, 0644);
}

// Drops the reason for a failed read: a missing file and an unreadable one both give nullopt. That
// is enough for the status queries; the MCP installs must tell the two apart and therefore call
// core::read_text_file themselves.
std::optional<std::string> readable_text(const fs::path& path) {
  auto text = core::read_text_file(path);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// The one description of how the server is started, shared by the Claude Desktop entry and the
// extension manifest. The script is the interpreter's first argument and "--mcp-serve" the
// script's own. The Codex table and the proxy command spell out the same call by hand, so a change
// here has to be repeated there.
json server_command(const std::string& interpreter, const std::string& script) {
  return {{"args", json::array({script, "--mcp-serve"})}, {"command", interpreter}};
}

// Zips with ditto as the system's archive tool does it; the error text of a failed run.
std::expected<void, std::string> pack(std::vector<std::string> arguments) {
  core::ProcessSpec launch{.argv = {core::tool_path("ditto")}};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  // Three failures are kept apart: the program could not be started (the system's error text), it
  // ran past the limit, or it ended unsuccessfully, in which case its trimmed error output becomes
  // the message. The timeout is tested before the exit status, so a run that was cut short is
  // reported as such.
  const auto result = core::run(std::move(launch), {.time_limit = ditto_limit});
  if (!result) return std::unexpected(std::string(std::strerror(result.error().error_number)));
  if (result->timed_out) return std::unexpected("Paketieren fehlgeschlagen: " + settings::timeout_text(ditto_limit));
  if (!result->status.success()) {
    return std::unexpected("Paketieren fehlgeschlagen: " +
                           std::string(core::utf8::trim(core::utf8::lossy(result->err))));
  }
  return {};
}

// For files about to be produced anew: an absent file is no error to fs::remove, and a real
// failure is dropped too.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Two-space indentation, with non-ASCII characters left as they are. The replace handler matters
// for paths: by default dump throws on a string that is not valid UTF-8, here the bad bytes become
// replacement characters.
std::string pretty(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// ---- skill text --------------------------------------------------------------------------------

fs::path claude_skill_path() { return home() / ".claude/skills/parloom/SKILL.md"; }
fs::path codex_prompt_path() { return home() / ".codex/prompts/parloom.md"; }
fs::path exported_skill_path() { return paths::dir(paths::DirKind::Data) / "skill/parloom/SKILL.md"; }
fs::path skill_package_dir() { return paths::dir(paths::DirKind::Data) / "skill-package"; }

// The copy in the application's resources wins. If it exists but cannot be read, that error is
// returned and the path under the home folder is not tried; the fallback serves only when no
// bundled file is there. The text is passed on unchanged.
TextResult rendered_skill(const core::AppHandle& app) {
  const fs::path bundled = app.resource_dir() / "skill/SKILL.md";
  std::error_code ignored;
  if (fs::is_regular_file(bundled, ignored)) {
    auto text = core::read_text_file(bundled);
    if (!text) return std::unexpected(text.error().text);
    return std::move(*text);
  }
  auto text = core::read_text_file(home() / "Git/tidewright/skill/parloom/SKILL.md");
  if (!text) return std::unexpected("SKILL.md nicht gefunden: " + text.error().text);
  return std::move(*text);
}

core::ipc::Value to_json(const SkillStatus& status) {
  core::ipc::Value value;
  value["claude_installed"] = status.claude_installed;
  value["claude_current"] = status.claude_current;
  value["codex_installed"] = status.codex_installed;
  value["codex_current"] = status.codex_current;
  value["codex_available"] = status.codex_available;
  value["claude_path"] = status.claude_path;
  return value;
}

SkillStatus skill_status(const core::AppHandle& app) {
  // A skill text that cannot be read becomes an empty string rather than failing the whole status;
  // "installed" can then still be true while "current" is false.
  const std::string skill = rendered_skill(app).value_or("");
  const auto claude = readable_text(claude_skill_path());
  const auto codex = readable_text(codex_prompt_path());
  // Current means identical byte for byte, so a copy the user has edited counts as installed but
  // not current. The test for an empty skill keeps an empty copy from matching a skill text that
  // could not be read.
  const auto current = [&skill](const std::optional<std::string>& copy) {
    return copy && !skill.empty() && *copy == skill;
  };
  return {.claude_installed = claude.has_value(),
          .claude_current = current(claude),
          .codex_installed = codex.has_value(),
          .codex_current = current(codex),
          .codex_available = is_dir(home() / ".codex"),
          .claude_path = path_text(claude_skill_path())};
}

// Overwrites whatever copy is there, including the user's own edits. The skill is read before the
// target is checked, so with both wrong the caller hears about the skill.
TextResult install_skill(const core::AppHandle& app, std::string_view target) {
  auto skill = rendered_skill(app);
  if (!skill) return skill;
  fs::path path;
  if (target == "claude") {
    path = claude_skill_path();
  } else if (target == "codex") {
    path = codex_prompt_path();
  } else {
    return std::unexpected("Unbekanntes Ziel: " + std::string(target));
  }
  if (auto written = write_owned(path, *skill); !written) return std::unexpected(written.error());
  return "Skill installiert: " + path_text(path);
}

TextResult export_skill(const core::AppHandle& app) {
  auto skill = rendered_skill(app);
  if (!skill) return skill;
  const fs::path path = exported_skill_path();
  if (auto written = write_owned(path, *skill); !written) return std::unexpected(written.error());
  return path_text(path);
}

TextResult export_skill_package(const core::AppHandle& app) {
  auto skill = rendered_skill(app);
  if (!skill) return skill;
  // The folder's name ends up in the archive: --keepParent makes ditto store "parloom/SKILL.md"
  // rather than a bare "SKILL.md".
  const fs::path folder = skill_package_dir() / "parloom";
  const fs::path package = skill_package_dir() / "parloom.skill";
  if (auto written = write_owned(folder / "SKILL.md", *skill); !written) {
    return std::unexpected(written.error());
  }
  // The old package goes first, so that a failed ditto run does not leave the previous export
  // lying there as if it were the new one.
  remove_quietly(package);
  if (auto packed = pack({"-c", "-k", "--norsrc", "--noextattr", "--keepParent", folder.string(),
                          package.string()});
      !packed) {
    return std::unexpected(packed.error());
  }
  return path_text(package);
}

// ---- MCP registrations -------------------------------------------------------------------------

fs::path claude_desktop_dir() { return home() / "Library/Application Support/Claude"; }
fs::path claude_desktop_config_path() { return claude_desktop_dir() / "claude_desktop_config.json"; }
fs::path codex_config_path() { return home() / ".codex/config.toml"; }
fs::path extension_dir() { return paths::dir(paths::DirKind::Data) / "extension"; }

core::ipc::Value to_json(const McpStatus& status) {
  core::ipc::Value value;
  value["desktop_available"] = status.desktop_available;
  value["desktop_configured"] = status.desktop_configured;
  value["codex_available"] = status.codex_available;
  value["codex_configured"] = status.codex_configured;
  return value;
}

core::ipc::Value to_json(const McpEndpoints& endpoints) {
  core::ipc::Value value;
  value["proxy_command"] = endpoints.proxy_command;
  value["local_http_url"] = endpoints.local_http_url;
  value["gbrain_url"] = endpoints.gbrain_url;
  return value;
}

// The "mcpServers" object of Claude Desktop's configuration, or nullopt when the file cannot be
// read, does not parse, or has another shape at either level. Callers cannot tell these cases
// apart, which suits a status but not an edit.
std::optional<json> desktop_mcp_servers() {
  const auto text = readable_text(claude_desktop_config_path());
  if (!text) return std::nullopt;
  auto parsed = core::parse_json_text(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object()) return std::nullopt;
  return std::move(*servers);
}

bool codex_mcp_configured() {
  const auto text = readable_text(codex_config_path());
  return text && core::toml_has(*text, codex_table);
}

// "Available" means only that the client's folder exists under the home folder. "Configured" goes
// by the entry's name: the command inside is not compared, so an entry with an outdated
// interpreter or script path still counts.
McpStatus mcp_status() {
  const auto servers = desktop_mcp_servers();
  return {.desktop_available = is_dir(claude_desktop_dir()),
          .desktop_configured =
              servers && std::ranges::any_of(desktop_entry_names, [&](const char* name) { return servers->contains(name); }),
          .codex_available = is_dir(home() / ".codex"),
          .codex_configured = codex_mcp_configured()};
}

// Both paths are put in double quotes so that a space in one of them does not split it when the
// command is used in a shell. The local URL is filled in only while the HTTP server is enabled,
// and the gbrain URL comes from the first profile whose id is the default one; without a match it
// is left as it was initialised.
McpEndpoints mcp_endpoints(const core::AppHandle& app, const settings::Settings& settings) {
  McpEndpoints endpoints;
  endpoints.proxy_command =
      "\"" + settings::python_path(app) + "\" \"" + settings::script_path(app) + "\" --mcp-serve";
  if (settings.mcp_http_enabled) {
    endpoints.local_http_url = "http://" + std::string(mcp_http::loopback) + ":" +
                               std::to_string(mcp_http::effective_port(settings)) + "/mcp";
  }
  for (const auto& profile : settings.gbrain_profiles) {
    if (profile.id == settings.default_gbrain) {
      endpoints.gbrain_url = profile.url;
      break;
    }
  }
  return endpoints;
}

// No text means there is no file yet and starts from an empty object; text that does not parse to
// an object is refused, so a damaged file is not replaced by a fresh one. The other settings are
// kept, but json sorts object keys, so the user's order and formatting are not.
TextResult edited_desktop_config(std::optional<std::string_view> text, const std::string& interpreter,
                                 const std::string& script) {
  json document = json::object();
  if (text) {
    auto parsed = core::parse_json_text(*text);
    if (!parsed || !parsed->is_object()) {
      return std::unexpected(std::string("claude_desktop_config.json hat unerwartetes Format"));
    }
    document = std::move(*parsed);
  }
  // Only an absent key gets a fresh object; a null is a value of the wrong shape like any other.
  if (!document.contains("mcpServers")) document["mcpServers"] = json::object();
  // A reference into the document, so the removal and the new entry below change what pretty()
  // finally prints.
  json& servers = document["mcpServers"];
  if (!servers.is_object()) return std::unexpected(std::string("mcpServers hat unerwartetes Format"));
  // Entries under any of the known names go before the new one is set, so repeated installs leave
  // a single registration.
  remove_desktop_entries(servers);
  servers["Parloom"] = server_command(interpreter, script);
  return pretty(document);
}

bool remove_desktop_entries(nlohmann::json& servers) {
  bool removed = false;
  // The erase stands left of the || on purpose: the other way round, the first hit would
  // short-circuit the remaining erases and leave those entries behind.
  for (const char* name : desktop_entry_names) removed = servers.erase(name) > 0 || removed;
  return removed;
}

// Edits the text in place. True means a table was cut, false that there was none to cut; an error
// means the text does not parse or the table cannot be separated from the user's other values.
std::expected<bool, std::string> cut_codex_section(std::string& text) {
  const auto cut = core::cut_toml_value(text, codex_table);
  if (!cut) return std::unexpected(codex_parse_refusal(cut.error()));
  if (*cut == core::TomlCut::not_separable) return std::unexpected(std::string(codex_format_text));
  return *cut == core::TomlCut::cut;
}

std::string toml_quoted(std::string_view value) { return core::utf8::quoted(value, true); }

// Cuts an earlier table and appends the new one at the end of the file, where its header cannot
// take in keys of the user's that would otherwise follow it.
TextResult edited_codex_config(std::string_view text, const std::string& interpreter, const std::string& script) {
  std::string result(text);
  if (auto cut = cut_codex_section(result); !cut) return std::unexpected(cut.error());
  // Traced: "a = 1" first becomes "a = 1\n", then "a = 1\n\n", and the header follows after one
  // blank line. A text already ending in "\n\n" gets nothing added, and an empty one starts
  // directly with the header.
  if (!result.empty() && result.back() != '\n') result += '\n';
  // One blank line before the section; the cut of an earlier one keeps the blank line it had.
  if (!result.empty() && !result.ends_with("\n\n")) result += '\n';
  result += std::string(codex_header) + "\n";
  result += "command = " + toml_quoted(interpreter) + "\n";
  result += "args = [" + toml_quoted(script) + ", \"--mcp-serve\"]\n";
  // The user's file may hold what our table cannot join (an inline "mcp_servers", say): such a
  // result is never written.
  if (auto checked = core::check_toml_text(result); !checked) {
    return std::unexpected(codex_parse_refusal(checked.error()));
  }
  return result;
}

std::string manifest_text(const std::string& interpreter, const std::string& script) {
  const json manifest = {
      {"description",
       "Persönliches Gbrain: Notizen pushen, suchen und per Synthese (think) befragen — folgt "
       "automatisch dem Parloom-Push-Ziel."},
      {"display_name", "Parloom"},
      {"dxt_version", "0.1"},
      {"icon", "icon.png"},
      {"manifest_version", "0.2"},
      {"name", "parloom"},
      {"server",
       {{"entry_point", interpreter}, {"mcp_config", server_command(interpreter, script)}, {"type", "binary"}}},
      {"version", "1.0.0"}};
  return pretty(manifest);
}

TextResult install_desktop_mcp(const core::AppHandle& app) {
  const fs::path dir = claude_desktop_dir();
  // The folder's presence stands for the installed client. It is not created here, since that
  // would make the status report Claude Desktop as available on a machine without it.
  if (!is_dir(dir)) return std::unexpected(std::string("Claude Desktop scheint nicht installiert zu sein."));
  const fs::path path = claude_desktop_config_path();
  std::optional<std::string> text;
  // Only a missing file may pass as "no text yet". Were another read error treated the same way,
  // the write below would replace the user's configuration with one holding nothing but Parloom.
  if (auto read = core::read_text_file(path)) {
    text = std::move(*read);
  } else if (read.error().outcome != core::ReadOutcome::missing) {
    return std::unexpected(read.error().text);
  }
  auto edited = edited_desktop_config(text, settings::python_path(app), settings::script_path(app));
  if (!edited) return edited;
  if (auto written = core::replace_file_in_place(path, *edited); !written) {
    return std::unexpected(written.error());
  }
  return std::string("Parloom als MCP-Proxy eingetragen (folgt dem Push-Ziel) — Claude Desktop neu starten.");
}

TextResult install_codex_mcp(const core::AppHandle& app) {
  if (!is_dir(home() / ".codex")) {
    return std::unexpected(std::string("Codex scheint nicht installiert zu sein (~/.codex fehlt)."));
  }
  const fs::path path = codex_config_path();
  std::string text;
  if (auto read = core::read_text_file(path)) {
    text = std::move(*read);
  } else if (read.error().outcome != core::ReadOutcome::missing) {
    return std::unexpected(read.error().text);
  }
  // A missing config.toml arrives here as empty text and yields a file with just the Parloom
  // table. A refused edit returns before the write, so the user's file stays untouched.
  const auto edited = edited_codex_config(text, settings::python_path(app), settings::script_path(app));
  if (!edited) return edited;
  if (auto written = core::replace_file_in_place(path, *edited); !written) {
    return std::unexpected(written.error());
  }
  return std::string("Parloom als MCP-Server in Codex eingetragen.");
}

TextResult export_desktop_extension(const core::AppHandle& app) {
  const fs::path stage = extension_dir() / "stage";
  const fs::path package = extension_dir() / "Parloom.mcpb";
  std::error_code ignored;
  // Everything in the stage folder is packed, so leftovers of an earlier export must go first; an
  // old icon, for instance, would otherwise travel along.
  fs::remove_all(stage, ignored);
  if (auto made = paths::make_folder(stage); !made) return std::unexpected(made.error());
  const std::string manifest = manifest_text(settings::python_path(app), settings::script_path(app));
  if (auto written = core::write_file_atomically(stage / "manifest.json", manifest, 0644); !written) {
    return std::unexpected(written.error());
  }
  const fs::path icon = app.resource_dir() / "icon-128.png";
  // A missing icon is skipped and the export goes on; one that is there but cannot be read or
  // copied ends it.
  if (fs::is_regular_file(icon, ignored)) {
    std::string bytes;
    if (core::read_file(icon, bytes) != core::ReadOutcome::ok) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (auto copied = core::write_file_atomically(stage / "icon.png", bytes, 0644); !copied) {
      return std::unexpected(copied.error());
    }
  }
  remove_quietly(package);
  // Without --keepParent, unlike the skill package: manifest.json then lies at the root of the
  // archive and not under "stage/".
  if (auto packed = pack({"-c", "-k", "--norsrc", "--noextattr", stage.string(), package.string()}); !packed) {
    return std::unexpected(packed.error());
  }
  return path_text(package);
}

// The third field of an entry is true where the answer may have to wait and so comes from a
// worker. A command that starts to run a process or to read a client's configuration needs it set.
// The skill commands marked false only read and write the small skill files.
std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  using core::ipc::answer_from;
  return {
      {"skill_status", Mode::sync, false,
       [](const Args&, Context& context) -> Answer { return to_json(skill_status(context.app)); }},
      {"install_skill", Mode::sync, false,
       [](const Args& args, Context& context) {
         // "target" must be "claude" or "codex"; install_skill refuses other values with a
         // message.
         return answer_from(install_skill(context.app, args.required<std::string>("target")));
       }},
      {"export_skill", Mode::sync, false,
       [](const Args&, Context& context) { return answer_from(export_skill(context.app)); }},
      // The two packages wait for ditto.
      {"export_skill_package", Mode::sync, true,
       [](const Args&, Context& context) { return answer_from(export_skill_package(context.app)); }},
      // The status and the registrations read the clients' own files, which need not answer at
      // once (a file of hundreds of megabytes to parse, a pipe in a file's place): answered from
      // a worker.
      {"mcp_status", Mode::sync, true, [](const Args&, Context&) -> Answer { return to_json(mcp_status()); }},
      // A settings load may probe the runtime.
      {"mcp_endpoints", Mode::sync, true,
       [](const Args&, Context& context) -> Answer {
         // The settings are loaded for each call, so a changed port or default profile shows up in
         // the next answer.
         return to_json(mcp_endpoints(context.app, settings::load()));
       }},
      {"install_desktop_mcp", Mode::sync, true,
       [](const Args&, Context& context) { return answer_from(install_desktop_mcp(context.app)); }},
      {"install_codex_mcp", Mode::sync, true,
       [](const Args&, Context& context) { return answer_from(install_codex_mcp(context.app)); }},
      {"export_desktop_extension", Mode::sync, true,
       [](const Args&, Context& context) { return answer_from(export_desktop_extension(context.app)); }},
  };
}

}  // namespace parloom::skill
