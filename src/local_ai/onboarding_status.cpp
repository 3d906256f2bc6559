// What the machine has for the local GBrain and the document tools, the local GBrain's status
// and self-test, Ollama, LibreOffice and the sample note of the first push.
#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/files.h"
#include "core/json_text.h"
#include "core/private_temp.h"
#include "core/temp_dir.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "local_ai/onboarding.h"
#include "local_ai/onboarding_internal.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
namespace utf8 = core::utf8;

// Follows links and accepts folders as well as files, which an application bundle needs because it
// is a folder. With the error code, a path that cannot be examined counts as absent instead of
// throwing.
bool exists_as_anything(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Looks in the system's and then the user's Applications folder. PATH is searched for soffice only
// when neither has the bundle.
bool libreoffice_found() {
  return exists_as_anything("/Applications/LibreOffice.app") ||
         exists_as_anything(fs::path(paths::home()) / "Applications/LibreOffice.app") || which("soffice");
}

// Gives only two of the four states; requires_admin and not_available_on_platform never come from
// here.
ComponentState found_state(bool found) { return found ? ComponentState::available : ComponentState::missing; }

}  // namespace

std::string_view to_string(ComponentState state) {
  switch (state) {
    case ComponentState::available: return "available";
    case ComponentState::missing: return "missing";
    case ComponentState::requires_admin: return "requires_admin";
    case ComponentState::not_available_on_platform: return "not_available_on_platform";
  }
  // For a value outside the enumerators only; it reads as not found.
  return "missing";
}

core::ipc::Value to_json(const EnvironmentCheck& check) {
  core::ipc::Value out = core::ipc::Value::object();
  out["quick_action_installed"] = check.quick_action_installed;
  out["quick_action_current"] = check.quick_action_current;
  out["python_bundled"] = check.python_bundled;
  out["soffice"] = check.soffice;
  out["pdftotext"] = check.pdftotext;
  out["claude"] = check.claude;
  out["brew"] = check.brew;
  out["local_brain_runtime"] = to_string(check.local_brain_runtime);
  out["local_brain_runtime_reason"] = check.local_brain_runtime_reason;
  out["libreoffice_state"] = to_string(check.libreoffice_state);
  out["pdftotext_state"] = to_string(check.pdftotext_state);
  return out;
}

core::ipc::Value to_json(const LocalBrainStatus& status) {
  core::ipc::Value out = core::ipc::Value::object();
  out["bun"] = status.bun;
  out["gbrain"] = status.gbrain;
  out["initialized"] = status.initialized;
  out["version"] = status.version ? core::ipc::Value(*status.version) : core::ipc::Value(nullptr);
  // An unset runtime leaves the key out altogether, while an unset version is sent as null. A
  // reader has to handle both forms.
  if (status.runtime) out["runtime"] = to_string(*status.runtime);
  out["stdio_url"] = status.stdio_url;
  return out;
}

// Judges by the text of the path alone and does not touch the disk. With backslashes turned and
// letters lowered, "C:\App\Resources\Python\python.exe" becomes
// "c:/app/resources/python/python.exe" and meets the first marker. "/opt/x/python/bin/python3"
// meets the second by its ending, and "/usr/bin/python3" meets neither.
bool is_bundled_python(std::string_view interpreter) {
  std::string path(interpreter);
  std::ranges::replace(path, '\\', '/');
  // Every letter of both markers is ASCII, so ASCII lower-casing finds what full lower-casing would.
  path = utf8::ascii_lower(path);
  return path.find("/resources/python/") != std::string::npos || path.ends_with("/python/bin/python3");
}

EnvironmentCheck check_environment(const core::AppHandle& app, const QuickActionProbe& quick_action) {
  EnvironmentCheck check;
  check.soffice = libreoffice_found();
  check.pdftotext = which("pdftotext");
  check.brew = which("brew");
  check.claude = which("claude");
  auto probe = detect_local_brain_runtime();
  check.local_brain_runtime = probe.runtime;
  check.local_brain_runtime_reason = std::move(probe.reason);
  // The probe is called once and its result kept, so that "installed" and "current" describe the
  // same moment.
  const QuickActionStatus quick_action_status = quick_action();
  check.quick_action_installed = quick_action_status.installed;
  check.quick_action_current = quick_action_status.current;
  check.python_bundled = is_bundled_python(settings::python_path(app));
  // Derived from the two flags found above, so flag and state cannot contradict each other.
  check.libreoffice_state = found_state(check.soffice);
  check.pdftotext_state = found_state(check.pdftotext);
  return check;
}

// A version that cannot be found out is no error here, only an absent value. That differs from an
// empty text, which a successful run without output gives.
std::optional<std::string> gbrain_version(LocalBrainRuntime runtime, const std::string& path) {
  auto command = gbrain_command(runtime, path, {"--version"});
  if (!command) return std::nullopt;
  command->stderr_stream = core::Stream::null;
  command->ends_with_parloom = true;
  const auto result = core::run(std::move(*command), {.time_limit = core::limits::short_run});
  if (!result || !result->success()) return std::nullopt;
  // Bytes that are not valid UTF-8 are replaced rather than making the call fail, and the line end
  // after the version is cut off.
  return std::string(utf8::trim(utf8::lossy(result->out)));
}

LocalBrainStatus local_brain_status() {
  const auto runtime = detect_local_brain_runtime().runtime;
  const auto path = extend_path_with_runtime(runtime);
  LocalBrainStatus status;
  status.gbrain = gbrain_installed_for(runtime);
  // Asked only when the package is there, so that no process is started in vain; otherwise the
  // version stays unset.
  if (status.gbrain) status.version = gbrain_version(runtime, path);
  status.initialized = core::is_file(gbrain_config_path());
  // True only for the plain Bun runtime. The other runtimes, those that run on the legacy Bun
  // among them, give false, and the runtime field tells them apart.
  status.bun = runtime == LocalBrainRuntime::bun;
  status.runtime = runtime;
  status.stdio_url = gbrain_serve_stdio_url(runtime, local_gbrain_path());
  return status;
}

core::ipc::Value to_json(const OllamaStatus& status) {
  core::ipc::Value out = core::ipc::Value::object();
  out["installed"] = status.installed;
  out["model_present"] = status.model_present;
  return out;
}

std::expected<core::ipc::Value, std::string> local_brain_doctor() {
  // The self-test writes nothing, so a hung one may be ended like an engine run.
  return local_brain_doctor(core::limits::one_shot(settings::load_without_probe().claude_timeout));
}

// The report on stdout decides, not the exit code: output that parses is returned even when the
// self-test ended with a failure code. Only when it does not parse does stderr supply the error
// text.
std::expected<core::ipc::Value, std::string> local_brain_doctor(std::chrono::milliseconds limit) {
  const auto runtime = detect_local_brain_runtime().runtime;
  if (!gbrain_installed_for(runtime)) return std::unexpected(std::string("Lokales GBrain ist nicht installiert."));
  auto command = gbrain_command(runtime, extend_path_with_runtime(runtime), {"doctor", "--json"});
  if (!command) return std::unexpected(command.error());
  command->ends_with_parloom = true;
  const auto result = core::run(std::move(*command), {.time_limit = limit});
  if (!result) return std::unexpected("Diagnose nicht startbar: " + std::string(std::strerror(result.error().error_number)));
  // Tested before parsing, so that output broken off at the limit is reported as a timeout and not
  // as a failed diagnosis.
  if (result->timed_out) return std::unexpected(settings::timeout_text(limit));
  // The ordered parser keeps the members in the order GBrain printed them.
  auto parsed = core::parse_ordered_json_text(utf8::trim(utf8::lossy(result->out)));
  if (!parsed) {
    const auto err = utf8::lossy(result->err);
    return std::unexpected("Diagnose fehlgeschlagen: " + std::string(utf8::cut(utf8::trim(err), 200)));
  }
  return std::move(*parsed);
}

namespace {

// "llama3:8b" gives "llama3". Without a colon, find returns npos and substr keeps the whole name.
std::string_view up_to_colon(std::string_view name) { return name.substr(0, name.find(':')); }

}  // namespace

// Compares the first column of each line and ignores the tag after the colon, so "llama3:latest"
// in the listing satisfies a wanted "llama3". The heading line gets no special treatment and is
// compared like the others.
bool ollama_lists(std::string_view listing, std::string_view model) {
  for (std::string_view line : core::utf8::split_lines(listing)) {
    const auto start = line.find_first_not_of(" \t");
    // Empty lines and lines of blanks have no first column and are skipped.
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    // When nothing follows the name, find_first_of returns npos and the whole rest of the line is
    // the name.
    const auto name = line.substr(0, line.find_first_of(" \t"));
    if (name == model || up_to_colon(name) == up_to_colon(model)) return true;
  }
  return false;
}

OllamaStatus ollama_status(std::string_view model) {
  OllamaStatus status;
  status.installed = which("ollama");
  const auto wanted = utf8::trim(model);
  // Without the program or a model name there is nothing to ask, so no process is started and
  // model_present keeps its default.
  if (!status.installed || wanted.empty()) return status;
  const auto result = core::run({.argv = {core::tool_path("ollama"), "list"},
                                 .environment = environment_with_built_path(),
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::short_run});
  // installed stays true here, so a listing that failed or ran out of time looks the same as a
  // model that is not there.
  if (!result || !result->success()) return status;
  status.model_present = ollama_lists(utf8::lossy(result->out), wanted);
  return status;
}

// The name is trimmed once and then used for both the command and the reply. It is passed as one
// argument of its own, so blanks inside it do not split it.
std::expected<std::string, std::string> ollama_pull_model(std::string_view model) {
  const std::string name(utf8::trim(model));
  if (name.empty()) return std::unexpected(std::string("Kein Modellname angegeben."));
  // A model download: no time limit.
  auto step = run_step({.argv = {core::tool_path("ollama"), "pull", name}, .environment = environment_with_built_path()},
                       "Ollama-Modell laden");
  if (!step) return std::unexpected(step.error());
  return "Modell " + name + " geladen";
}

std::expected<std::string, std::string> install_libreoffice() {
  // A package install: no time limit.
  const auto result = core::run(
      {.argv = {core::tool_path("brew"), "install", "--cask", "libreoffice"}, .environment = environment_with_built_path()},
      {.end_on_output_cap = false});
  if (!result) return std::unexpected("brew nicht ausfuehrbar: " + std::string(std::strerror(result.error().error_number)));
  // brew ran but failed: the start of its own stderr becomes the error text, cut so that a long
  // log does not flood the message. The case above is different, since there brew did not start at
  // all.
  if (!result->success()) {
    const auto err = utf8::lossy(result->err);
    return std::unexpected(std::string(utf8::cut(utf8::trim(err), 400)));
  }
  return std::string("LibreOffice installiert (brew)");
}

// The closing question is answered by the text itself, through the go-live date and the person
// named for the billing interface. A change to either must keep the question answerable. The view
// points to a literal and stays valid for the whole run.
std::string_view example_document_text() {
  return "# Projekt Atlas — Statusnotiz (Beispiel)\n"
         "\n"
         "**Datum:** 3. Juli 2026\n"
         "**Autor:** Beispiel für Parloom\n"
         "\n"
         "## Worum es geht\n"
         "\n"
         "Projekt Atlas soll die Kundendaten aus dem Altsystem in die neue Plattform migrieren. "
         "Go-live ist für den 30. September 2026 geplant.\n"
         "\n"
         "## Offene Punkte\n"
         "\n"
         "- Die Schnittstelle zum Abrechnungssystem ist noch nicht final spezifiziert; zuständig ist "
         "Miriam Kessler.\n"
         "- Das Datenschutz-Review muss bis zum 15. August abgeschlossen sein.\n"
         "- Budget: 120.000 EUR, davon rund 40 % verbraucht.\n"
         "\n"
         "## Entscheidungen\n"
         "\n"
         "- Wir setzen auf eine schrittweise Migration statt eines Big-Bang.\n"
         "- Als Zielplattform wurde die Cloud-Variante bestätigt.\n"
         "\n"
         "*Dies ist ein Beispieldokument. Frag dein Brain z. B.: Wann ist der Go-live von Projekt Atlas "
         "und wer ist für die Abrechnungsschnittstelle zuständig?*\n";
}

// Returns the path that was really written, which can be in either of two folders, so callers must
// use it and not build it themselves. The name is fixed, so a later call replaces the earlier
// sample instead of adding another.
std::expected<std::string, std::string> create_example_document() {
  constexpr std::string_view name = "Parloom-Beispiel.md";
  const auto path = core::temp_dir() / name;
  // A new file renamed over the name: whatever lies there, a link too, is replaced, not followed.
  if (core::write_file_atomically(path, example_document_text(), 0644)) return path.string();
  // In a shared temporary folder the name may belong to another user, whose file the sticky bit
  // keeps: the document then goes into a folder of this user's alone.
  const auto own = core::private_temp_dir();
  // The first write's error is dropped. What the caller sees comes from the private folder, the
  // last place tried.
  if (!own) return std::unexpected(own.error());
  const auto private_path = *own / name;
  auto written = core::write_file_atomically(private_path, example_document_text(), 0644);
  if (!written) return std::unexpected(written.error());
  return private_path.string();
}

}  // namespace parloom::onboarding
