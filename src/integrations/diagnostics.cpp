/*
 * Builds a plain-text report in German from versions, environment checks, the settings and the
 * tail of the log, and writes it to a path the caller names. What needs outside programs is
 * gathered first into Facts and handed to the text builder, which reads the settings and the log
 * itself. The settings are redacted before the log is read, because the texts removed there are
 * then searched for in every log line kept. Swapping these two steps would leave the log masked by
 * the fixed markers alone.
 */
#include "integrations/diagnostics.h"

#include <algorithm>
#include <deque>
#include <functional>

#include "core/files.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "integrations/quickaction.h"
#include "parloom/build_info.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands only where a non-empty text was, so a reader of the report can tell a secret that is set
// from one that is not, which shows as "".
constexpr std::string_view removed_value = "‹gesetzt, entfernt›";
constexpr std::string_view masked = "‹entfernt›";
constexpr std::size_t log_lines = 300;

#if defined(__APPLE__)
constexpr std::string_view os_name = "macos";
#else
constexpr std::string_view os_name = "linux";
#endif

// A part matches anywhere in the name, so "mcp_http_token_label" counts as secret because of
// "token", and so would "keyboard" because of "key".
bool is_secret_name(std::string_view name) {
  const std::string lower = core::utf8::ascii_lower(name);
  for (const char* part : {"token", "key", "secret", "webhook"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string yes_no(bool flag) { return flag ? "ja" : "nein"; }

void add(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// Fills `secrets` as a side effect of redacting. That happens before the dump, so the log can
// still be masked by them when the settings cannot be shown.
std::string settings_part(std::vector<std::string>& secrets) {
  json value = settings::serialize(settings::load());
  redact(value, &secrets);
  std::string text;
  // dump throws when a text in the settings is not valid UTF-8; the report then carries a
  // placeholder instead of failing as a whole.
  try {
    text = value.dump(2);
  } catch (const json::exception&) {
    return "  ‹nicht darstellbar›\n";
  }
  // A dump holds no carriage return (control characters are escaped) and ends without a line feed.
  std::string out;
  for (const std::string_view line : core::utf8::split_lines(text)) add(out, "  " + std::string(line));
  return out;
}

std::string log_part(const std::vector<std::string>& secrets) {
  std::string bytes;
  if (core::read_file(paths::log_file(), bytes) != core::ReadOutcome::ok) return "‹kein Log vorhanden›\n";
  const std::string text = core::utf8::lossy(bytes);
  std::deque<std::string> last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed runs to the end of the text; `start` then lands one past the
    // size and ends the loop.
    if (end == std::string::npos) end = text.size();
    last.push_back(text.substr(start, end - start));
    // Keeps a sliding window: the 301st line pushes out the first, so memory for the lines stays
    // bounded however long the log is.
    if (last.size() > log_lines) last.pop_front();
    start = end + 1;
  }
  std::string out;
  for (auto& line : last) add(out, mask_line(std::move(line), secrets));
  out += '\n';
  return out;
}

// Whole KiB, rounded down: 2047 bytes give 1 and 1023 give 0. A size that cannot be read gives 0
// too.
std::uintmax_t log_kib() {
  std::error_code ec;
  const auto size = fs::file_size(paths::log_file(), ec);
  return ec ? 0 : size / 1024;
}

}  // namespace

// Walks arrays and objects to any depth but does not descend below a secret name: an object or
// array there is replaced whole by "", and the texts inside it are not collected.
void redact(json& value, std::vector<std::string>* removed) {
  if (value.is_array()) {
    for (auto& element : value) redact(element, removed);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (!is_secret_name(name)) {
        redact(member, removed);
      } else if (member.is_string() && !member.get_ref<const std::string&>().empty()) {
        // The copy has to be taken before the assignment below overwrites the text.
        if (removed != nullptr) removed->push_back(member.get<std::string>());
        member = std::string(removed_value);
      } else {
        member = "";
      }
    }
  }
}

std::string mask_line(std::string line, const std::vector<std::string>& secrets) {
  for (const std::string_view marker : {"sk-", "Bearer ", "ghp_", "token="}) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // Cuts from the end of the marker to the end of the line, and later markers search the
    // shortened line. "x Bearer sk-abc" first becomes "x Bearer sk-‹entfernt›" and then "x Bearer
    // ‹entfernt›".
    line.erase(at + marker.size());
    line += masked;
  }
  // Every byte that any secret's occurrence covers is masked, each run of them once: secrets
  // that overlap, or one inside another, leave nothing of either behind.
  std::vector<bool> covered(line.size(), false);
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // Goes on one byte after the match, not behind it, so occurrences that overlap themselves are
    // found: "aba" in "ababa" matches at 0 and at 2 and covers all five bytes.
    for (std::size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 1)) {
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The mark is written at the first byte of a covered run; the run's other bytes add nothing.
    if (!covered[i]) {
      out += line[i];
    } else if (i == 0 || !covered[i - 1]) {
      out += masked;
    }
  }
  return out;
}

// A program that cannot be run, one that fails and an answer of blanks only all end in the same
// fallback text, so the report has something to print in each case.
std::string os_version() {
  const auto result = core::run({.argv = {core::tool_path("/usr/bin/sw_vers"), "-productVersion"},
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::short_run});
  if (!result || !result->success()) return std::string(unknown_version);
  const std::string version(core::utf8::trim(core::utf8::lossy(result->out)));
  return version.empty() ? std::string(unknown_version) : version;
}

Facts gather_facts(const core::AppHandle& app) {
  // The function has several overloads, so the lambda picks the one without arguments, which looks
  // up the running executable itself.
  const auto quick_action = [] { return quickaction::quick_action_status(); };
  return {os_version(), onboarding::check_environment(app, quick_action), onboarding::local_brain_status()};
}

std::string report_text(const core::AppHandle& app, const Facts& facts) {
  const std::string python = settings::python_path(app);
  const auto& env = facts.environment;
  const auto& brain = facts.brain;
  std::string out;
  add(out, "Parloom Diagnose");
  add(out, std::string(18, '='));
  add(out, "");
  add(out, "App");
  add(out, "  Version:        " + std::string(build::version));
  add(out, "  Bundle:         " + std::string(build::product_name));
  add(out, "  Architektur:    " + std::string(os_name) + " / " + std::string(core::arch_name));
  add(out, "  OS-Version:     " + facts.os_version);
  add(out, "");
  add(out, "Engine");
  add(out, "  Python:         " + python);
  // Derived from the path alone: an interpreter below a "/Resources/python/" folder counts as
  // bundled.
  add(out, "  Python gebündelt: " + yes_no(python.find("/Resources/python/") != std::string::npos));
  add(out, "  Skript:         " + settings::script_path(app));
  add(out, "  Log:            " + core::utf8::lossy(paths::log_file().string()) + " (" + std::to_string(log_kib()) +
               " KB)");
  add(out, "");
  add(out, "Umgebung");
  add(out, "  Schnellaktion:  installiert=" + yes_no(env.quick_action_installed) +
               ", aktuell=" + yes_no(env.quick_action_current));
  add(out, "  LibreOffice:    " + yes_no(env.soffice));
  add(out, "  pdftotext:      " + yes_no(env.pdftotext));
  add(out, "  Claude-CLI:     " + yes_no(env.claude));
  add(out, "  Homebrew:       " + yes_no(env.brew));
  add(out, "");
  add(out, "Lokales GBrain");
  add(out, "  bun:            " + yes_no(brain.bun));
  add(out, "  gbrain:         " + yes_no(brain.gbrain));
  add(out, "  initialisiert:  " + yes_no(brain.initialized));
  add(out, "  Version:        " + brain.version.value_or("—"));
  add(out, "");
  add(out, "Konfiguration (Secrets entfernt)");
  std::vector<std::string> secrets;
  out += settings_part(secrets);
  add(out, "");
  add(out, "Log (letzte 300 Zeilen, Secrets maskiert)");
  add(out, std::string(41, '-'));
  out += log_part(secrets);
  return out;
}

std::expected<std::string, std::string> export_diagnostics(const core::AppHandle& app, const std::string& target) {
  const std::string report = report_text(app, gather_facts(app));
  if (auto written = core::write_file_atomically(target, report, 0644); !written) {
    return std::unexpected("Schreiben fehlgeschlagen: " + written.error());
  }
  return target;
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Waits for sw_vers, the environment check and the local GBrain.
  return {
      {"export_diagnostics", Mode::sync, true,
       [](const Args& args, Context& context) {
         return core::ipc::answer_from(export_diagnostics(context.app, args.required<std::string>("target")));
       }},
  };
}

}  // namespace parloom::diagnostics
