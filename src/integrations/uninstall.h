// Removes what Parloom put on the machine: its Services workflows, the files and entries it wrote
// for AI assistants, its data directory and log, the legacy Bun it downloaded, the application
// itself and, only on request, the local GBrain's data and command. Notes in a remote knowledge
// base are never touched. The plan is computed afresh on each call; nothing is kept.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/ipc.h"

namespace parloom::uninstall {

struct UninstallItem {
  std::string key;
  std::string detail;
  bool present = false;
  bool optional = false;
};
core::ipc::Value to_json(const UninstallItem& item);

struct UninstallReport {
  std::vector<std::string> removed;
  std::vector<std::string> failed;  // "{key}: {error}"
};
core::ipc::Value to_json(const UninstallReport& report);

// Where each piece lives, under HOME (relative when HOME is unset).
std::filesystem::path app_bundle();  // the running bundle, else ~/Applications/Parloom.app
std::filesystem::path quick_action();
std::filesystem::path text_service();
std::filesystem::path claude_skill_dir();
std::filesystem::path codex_prompt();
std::filesystem::path claude_desktop_cfg();
std::filesystem::path codex_toml();
std::filesystem::path app_support();
std::filesystem::path log_file();
std::filesystem::path log_backup();
std::filesystem::path gbrain_data();

// The bundle the executable `exe` sits in, or ~/Applications/Parloom.app outside one.
std::filesystem::path app_bundle_for(const std::filesystem::path& exe);

struct Removed {};
struct Absent {};
using Outcome = std::variant<Removed, Absent, std::string>;

// A path whose metadata cannot be read (following links) is absent. A symbolic link is removed
// as a link, so a linked folder never loses its target's content; a folder goes with everything
// in it; anything else is deleted as a file. The error is the system's text.
Outcome remove_path(const std::filesystem::path& path);
void record(UninstallReport& report, std::string_view key, const Outcome& outcome);

// The 11 items in their fixed order.
std::vector<UninstallItem> uninstall_plan();
// Every step runs whatever the earlier ones gave; the command itself never fails.
UninstallReport uninstall_perform(bool include_brain_data);

// uninstall_plan, uninstall_perform.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::uninstall
