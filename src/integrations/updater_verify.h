// Tells, after the restart, whether an update took effect: before the install a marker records
// the version being installed and the bundle that was running; the settings page compares it with
// what runs now.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"

namespace parloom::updater_verify {

inline constexpr const char* marker_name = "pending_update.json";

// The application bundle the running executable lies in (…/X.app/Contents/MacOS/exe); none
// outside a bundle.
std::optional<std::string> current_bundle();

// The same steps for a given data directory and running state, which the commands below fill in
// from this process.
std::expected<void, std::string> arm_marker(const std::filesystem::path& data_dir,
                                            std::string_view expected_version,
                                            const std::optional<std::string>& bundle);
std::expected<std::optional<nlohmann::ordered_json>, std::string> consume_marker(
    const std::filesystem::path& data_dir, std::string_view running_version,
    const std::optional<std::string>& running_bundle);

std::expected<void, std::string> arm_update_verification(std::string_view expected_version);
// The outcome, or none when no usable marker is there.
std::expected<std::optional<nlohmann::ordered_json>, std::string> consume_update_verification();

std::vector<core::ipc::Command> commands();

}  // namespace parloom::updater_verify
