/*
 * Lists the pieces of an installation with whether each is there, and removes them one after
 * another. The plan and the removal take their locations from the same path functions, most of
 * which ask the module that owns the piece, so the two look in the same places. Each removal step
 * yields an Outcome, and record() sorts it into the report. Files shared with other programs are
 * edited rather than deleted: Claude Desktop's and Codex's configurations lose just Parloom's
 * entries and are written back when something was taken out.
 */
#include "integrations/uninstall.h"

#include "core/files.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "integrations/quickaction.h"
#include "integrations/skill.h"
#include "integrations/updater_verify.h"
#include "local_ai/onboarding.h"
#include "settings/paths.h"

namespace parloom::uninstall {
namespace {

namespace fs = std::filesystem;

fs::path in_home(const char* relative) { return fs::path(paths::home()) / relative; }

// Where the application is installed when it does not run from a bundle.
fs::path installed_bundle() { return in_home("Applications/Parloom.app"); }

// File names may hold bytes that are not UTF-8, while the detail goes out as JSON text, so the
// path is made valid first.
std::string text_of(const fs::path& path) { return core::utf8::lossy(path.string()); }

// "Exists" as the plan means it: the metadata can be read, following links.
bool present(const fs::path& path) {
  // The error_code overload keeps an unreadable path from throwing; the error itself is dropped,
  // because the status already carries the answer.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

Outcome from(const quickaction::VoidResult& result) {
  if (!result) return result.error();
  return Removed{};
}

Outcome from_write(const std::expected<void, std::string>& written) {
  if (!written) return written.error();
  return Removed{};
}

// A file that is missing, is not a JSON object or holds none of the entries gives Absent and is
// left untouched. A file that cannot be read or parsed gives an error instead, so it is never
// overwritten with a guess at its content.
Outcome remove_desktop_entries() {
  const fs::path path = claude_desktop_cfg();
  if (!core::is_file(path)) return Absent{};
  auto text = core::read_text_file(path);
  if (!text) return text.error().text;
  auto document = core::parse_json_text(*text);
  if (!document) return document.error();
  if (!document->is_object()) return Absent{};
  const auto servers = document->find("mcpServers");
  if (servers == document->end() || !servers->is_object()) return Absent{};
  // The iterator points into the document, so taking entries out of it changes the document that
  // is written back below.
  if (!skill::remove_desktop_entries(*servers)) return Absent{};
  return from_write(core::replace_file_in_place(path, skill::pretty(*document)));
}

Outcome remove_codex_section() {
  const fs::path path = codex_toml();
  if (!core::is_file(path)) return Absent{};
  auto text = core::read_text_file(path);
  if (!text) return text.error().text;
  // Cuts within the text itself and returns whether a table was there; without one the file is not
  // rewritten, and after an error the text must not be written.
  const auto cut = skill::cut_codex_section(*text);
  if (!cut) return cut.error();
  if (!*cut) return Absent{};
  return from_write(core::replace_file_in_place(path, *text));
}

// The plan's line for the Claude Desktop entries: each one the removal takes out, so that an
// old "gbrain" entry shows as what goes too.
UninstallItem desktop_item() {
  std::string entries;
  if (auto servers = skill::desktop_mcp_servers()) {
    for (const char* name : skill::desktop_entry_names) {
      // Names are joined in the order of desktop_entry_names: with "Parloom" and "gbrain" there,
      // the detail ends in "mcpServers.Parloom, mcpServers.gbrain".
      if (servers->contains(name)) entries += (entries.empty() ? "mcpServers." : ", mcpServers.") + std::string(name);
    }
  }
  const bool present = !entries.empty();
  // With no entry found the line still names the usual place, so the item has a detail even when
  // it is not present.
  return {"desktopMcp", "claude_desktop_config.json → " + (present ? entries : std::string("mcpServers.Parloom")), present,
          false};
}

}  // namespace

core::ipc::Value to_json(const UninstallItem& item) {
  core::ipc::Value value;
  value["key"] = item.key;
  value["detail"] = item.detail;
  value["present"] = item.present;
  value["optional"] = item.optional;
  return value;
}

core::ipc::Value to_json(const UninstallReport& report) {
  core::ipc::Value value;
  value["removed"] = report.removed;
  value["failed"] = report.failed;
  return value;
}

// Decides from the given path alone, without looking at the running process, unlike app_bundle().
fs::path app_bundle_for(const fs::path& exe) {
  if (auto bundle = quickaction::app_bundle_path(exe)) return *bundle;
  return installed_bundle();
}

fs::path app_bundle() {
  if (auto bundle = updater_verify::current_bundle()) return *bundle;
  return installed_bundle();
}
fs::path quick_action() { return quickaction::service_dir(); }
fs::path text_service() { return quickaction::text_service_dir(); }
// The skill file's whole folder, so its removal takes everything else in that folder too.
fs::path claude_skill_dir() { return skill::claude_skill_path().parent_path(); }
fs::path codex_prompt() { return skill::codex_prompt_path(); }
fs::path claude_desktop_cfg() { return skill::claude_desktop_config_path(); }
fs::path codex_toml() { return skill::codex_config_path(); }
fs::path app_support() { return paths::dir(paths::DirKind::Data); }
fs::path log_file() { return paths::log_file(); }
// The suffix is added to the file name as text; the path operator "/" would make it a child of the
// log file instead.
fs::path log_backup() { return fs::path(paths::log_file().string() + ".1"); }
fs::path gbrain_data() { return in_home(".gbrain"); }

Outcome remove_path(const fs::path& path) {
  if (!present(path)) return Absent{};
  std::error_code ec;
  // The check above follows links, this one does not: a link to a folder has the type symlink
  // here, so it takes the branch that unlinks it and remove_all never sees it.
  const fs::file_status entry = fs::symlink_status(path, ec);
  if (ec) return ec.message();
  if (fs::is_directory(entry)) {
    fs::remove_all(path, ec);
  } else {
    // A file, or a link to anything: only the entry itself goes.
    fs::remove(path, ec);
  }
  if (ec) return ec.message();
  return Removed{};
}

// Absent matches neither branch, so a piece that was not there appears in neither list of the
// report.
void record(UninstallReport& report, std::string_view key, const Outcome& outcome) {
  if (std::holds_alternative<Removed>(outcome)) {
    report.removed.emplace_back(key);
  } else if (const auto* error = std::get_if<std::string>(&outcome)) {
    report.failed.push_back(std::string(key) + ": " + *error);
  }
}

std::vector<UninstallItem> uninstall_plan() {
  // Builds one line from a path, so that the detail shown and the presence tested belong to the
  // same place.
  const auto at = [](const char* key, const fs::path& path, bool optional = false) {
    return UninstallItem{key, text_of(path), present(path), optional};
  };
  return {
      at("app", app_bundle()),
      at("quickAction", quick_action()),
      at("textService", text_service()),
      at("skillClaude", claude_skill_dir()),
      at("codexPrompt", codex_prompt()),
      desktop_item(),
      {"codexMcp", "~/.codex/config.toml → [mcp_servers.Parloom]", skill::codex_mcp_configured(), false},
      at("appData", app_support()),
      {"logs", text_of(log_file()), present(log_file()) || present(log_backup()), false},
      at("legacyBunDir", onboarding::legacy_bun_install_dir()),
      at("brainData", gbrain_data(), true),
  };
}

// The keys match those of the plan, except "gbrainBin", which has no line there and goes along
// with the brain data. The application comes last, after every step that its own code still has to
// carry out.
UninstallReport uninstall_perform(bool include_brain_data) {
  UninstallReport report;
  // Tested first because from() knows no Absent: a removal that succeeds with nothing to do would
  // be reported as removed.
  if (present(quick_action())) record(report, "quickAction", from(quickaction::remove_quick_action()));
  if (present(text_service())) record(report, "textService", from(quickaction::remove_text_service()));
  record(report, "skillClaude", remove_path(claude_skill_dir()));
  record(report, "codexPrompt", remove_path(codex_prompt()));
  record(report, "desktopMcp", remove_desktop_entries());
  record(report, "codexMcp", remove_codex_section());
  record(report, "logs", remove_path(log_file()));
  // The backup's outcome is dropped on purpose, so the "logs" entry speaks for the main log file
  // alone.
  static_cast<void>(remove_path(log_backup()));
  if (include_brain_data) {
    record(report, "brainData", remove_path(gbrain_data()));
    record(report, "gbrainBin", remove_path(onboarding::local_gbrain_path()));
  }
  record(report, "legacyBunDir", remove_path(onboarding::legacy_bun_install_dir()));
  record(report, "appData", remove_path(app_support()));
  record(report, "app", remove_path(app_bundle()));
  return report;
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // The removal of the Services workflows waits for defaults and pbs.
  return {
      {"uninstall_plan", Mode::sync, false,
       [](const Args&, Context&) -> Answer {
         core::ipc::Value items = core::ipc::Value::array();
         for (const auto& item : uninstall_plan()) items.push_back(to_json(item));
         return items;
       }},
      {"uninstall_perform", Mode::sync, true,
       [](const Args& args, Context&) -> Answer {
         return to_json(uninstall_perform(args.required<bool>("includeBrainData")));
       }},
  };
}

}  // namespace parloom::uninstall
