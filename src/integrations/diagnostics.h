// The plain-text support report: versions, the engine's files, the outside tools found, the local
// GBrain, the configuration without its secrets and the end of the engine log with secrets
// masked. Built in one call; it waits for child processes, so it never runs on the UI thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "local_ai/onboarding.h"

namespace parloom::diagnostics {

inline constexpr std::string_view unknown_version = "unbekannt";

// Replaces, in place, the values of members whose lower-cased name holds "token", "key",
// "secret" or "webhook": a non-empty text becomes "‹gesetzt, entfernt›", anything else the empty
// text. The non-empty texts removed are appended to `removed` when it is given.
void redact(nlohmann::json& value, std::vector<std::string>* removed = nullptr);

// One log line with what follows each known secret marker cut off, then every stretch that
// occurrences of `secrets` cover, overlapping ones together, replaced by one mark.
std::string mask_line(std::string line, const std::vector<std::string>& secrets);

// The trimmed answer of sw_vers, or "unbekannt".
std::string os_version();

// What the report shows of the machine, gathered by running outside programs.
struct Facts {
  std::string os_version;
  onboarding::EnvironmentCheck environment;
  onboarding::LocalBrainStatus brain;
};
Facts gather_facts(const core::AppHandle& app);

// The report for these facts, the current settings and the engine log.
std::string report_text(const core::AppHandle& app, const Facts& facts);

// Writes the report to `target`: the target, or "Schreiben fehlgeschlagen: " and the system's
// error, with nothing left behind.
std::expected<std::string, std::string> export_diagnostics(const core::AppHandle& app, const std::string& target);

// export_diagnostics.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::diagnostics
