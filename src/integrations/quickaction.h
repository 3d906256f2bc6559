// Hands content to Parloom from any application without a window: the Finder quick action and the
// text service (Services workflows that start the executable), the PDF print service (a link to
// the app bundle in the user's PDF Services folder) and the command for a Shortcuts share action.
// The functions that depend on where Parloom runs take the executable's path; the commands pass
// the running one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc.h"
#include "local_ai/onboarding.h"

using plist_t = void*;

namespace parloom::quickaction {

using VoidResult = std::expected<void, std::string>;

using onboarding::QuickActionStatus;
core::ipc::Value to_json(const QuickActionStatus& status);

inline constexpr std::string_view quick_action_entry = "(null) - Parloom - runWorkflowAsService";
inline constexpr std::string_view text_service_entry = "(null) - An Parloom senden - runWorkflowAsService";
inline constexpr std::string_view print_link_name = "An Parloom senden";

std::filesystem::path service_dir();       // ~/Library/Services/Parloom.workflow
std::filesystem::path text_service_dir();  // ~/Library/Services/Parloom Text.workflow
std::filesystem::path pdf_services_dir();  // ~/Library/PDF Services

// The running program's path as text, or the system's error.
std::expected<std::string, std::string> current_exe_string();
// The executable's third ancestor when it is an ".app" folder.
std::expected<std::filesystem::path, std::string> app_bundle_path(const std::filesystem::path& exe);

// The executable path as it goes inside double quotes of a zsh command: a backslash before ", $,
// \ and `, so no path can run code of its own.
std::string shell_quoted_path(std::string_view exe);
std::string quick_action_script(std::string_view exe);
std::string text_service_script(std::string_view exe);

// A property-list dictionary from (key, value) pairs in order; a later duplicate replaces the
// earlier value in its place. Takes ownership of the values.
plist_t dict(std::vector<std::pair<std::string, plist_t>> entries);

// Edits the NSServicesStatus dictionary of a pbs export: the entry's value set (in place, or
// appended) or removed (the last entry takes its position). The whole domain as a binary
// property list, or the error text.
std::expected<std::string, std::string> edited_pbs(std::string_view exported, std::string_view entry,
                                                   bool enabled);
VoidResult set_pbs_enabled(std::string_view entry, bool enabled);
void refresh_services();

VoidResult write_quick_action(const std::filesystem::path& bundle, std::string_view exe);
VoidResult write_text_service(const std::filesystem::path& bundle, std::string_view exe);

VoidResult install_quick_action(std::string_view exe);
VoidResult install_text_service(std::string_view exe);
VoidResult remove_quick_action();
VoidResult remove_text_service();
// Whether the workflow is there and names `exe`: its document is read as a property list from
// outside (core::plist_read), in a process of its own, so never on the UI thread.
QuickActionStatus workflow_status(const std::filesystem::path& bundle, std::string_view exe);
QuickActionStatus quick_action_status(std::string_view exe);
QuickActionStatus text_service_status(std::string_view exe);

QuickActionStatus print_service_status(std::string_view exe);
VoidResult install_print_service(std::string_view exe);
VoidResult remove_print_service();
// At start-up: a link that no longer points at this application is made anew; none is created.
void refresh_print_service(std::string_view exe);

std::expected<std::string, std::string> share_shortcut_command(std::string_view exe);
VoidResult open_shortcuts_app();

// The running executable's forms of the above, as the commands and the start-up use them.
QuickActionStatus quick_action_status();
QuickActionStatus print_service_status();
VoidResult install_print_service();
void refresh_print_service();

// install_quick_action, install_text_service, install_print_service, remove_quick_action,
// remove_text_service, remove_print_service, quick_action_status, text_service_status,
// print_service_status, share_shortcut_command, open_shortcuts_app.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::quickaction
