/*
 * Carries the expectation of an update across a restart in a small JSON file, which is the only
 * state the two halves share. Arming writes the file before the install; consuming reads it in the
 * new process, compares the version first and the bundle second, and deletes it only when both
 * checks pass. arm_marker and consume_marker take the folder, version and bundle as arguments, and
 * the two functions without them fill these in from the running process.
 */
#include "integrations/updater_verify.h"

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "integrations/quickaction.h"
#include "parloom/build_info.h"
#include "settings/paths.h"

namespace parloom::updater_verify {
namespace {

namespace fs = std::filesystem;
using core::ipc::Args;
using core::ipc::Context;
using core::ipc::Mode;
using nlohmann::ordered_json;

std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

// Without HOME the data directory would be a relative path, and the marker would land wherever the
// process happens to run; an error is returned instead.
std::expected<fs::path, std::string> app_data_dir() {
  if (paths::home().empty()) return std::unexpected(std::string("app_data_dir not available: HOME is not set"));
  return paths::dir(paths::DirKind::Data);
}

// Resolves links so that two spellings of one bundle compare equal. canonical() fails for a path
// that no longer exists, and then the text as given is compared.
fs::path canonical_or_given(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? fs::path(path) : resolved;
}

struct Marker {
  std::string version;
  // None when the arming process ran outside a bundle; the bundle comparison is then skipped.
  std::optional<std::string> bundle;
};

// A missing "expectedBundle" is fine, but one that is not a string, null included, makes the whole
// marker unusable. An empty version passes here and is turned down by consume_marker.
std::optional<Marker> parse_marker(std::string_view text) {
  const auto parsed = core::parse_json_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto version = parsed->find("expectedVersion");
  if (version == parsed->end() || !version->is_string()) return std::nullopt;
  Marker marker{version->get<std::string>(), std::nullopt};
  if (const auto bundle = parsed->find("expectedBundle"); bundle != parsed->end()) {
    if (!bundle->is_string()) return std::nullopt;
    marker.bundle = bundle->get<std::string>();
  }
  return marker;
}

}  // namespace

std::optional<std::string> current_bundle() {
  const auto exe = quickaction::current_exe_string();
  if (!exe) return std::nullopt;
  const auto bundle = quickaction::app_bundle_path(fs::path(*exe));
  if (!bundle) return std::nullopt;
  return bundle->string();
}

std::expected<void, std::string> arm_marker(const fs::path& data_dir, std::string_view expected_version,
                                            const std::optional<std::string>& bundle) {
  // Stored trimmed because the later comparison is exact: " 1.4.0 " is written as "1.4.0".
  const std::string version = trimmed(expected_version);
  if (version.empty()) return std::unexpected(std::string("expected_version must not be empty"));
  ordered_json marker = {{"expectedVersion", version}};
  if (bundle) marker["expectedBundle"] = *bundle;
  // The folder may not exist yet, and the marker cannot be written without it.
  if (auto made = core::make_private_dir(data_dir); !made) {
    return std::unexpected("write marker failed: " + made.error());
  }
  if (auto written = core::write_file_atomically(data_dir / marker_name, marker.dump(), 0644); !written) {
    return std::unexpected("write marker failed: " + written.error());
  }
  return {};
}

std::expected<std::optional<ordered_json>, std::string> consume_marker(const fs::path& data_dir,
                                                               std::string_view running_version,
                                                               const std::optional<std::string>& running_bundle) {
  const fs::path path = data_dir / marker_name;
  std::string text;
  switch (core::read_file(path, text)) {
    case core::ReadOutcome::missing:
      return std::nullopt;
    case core::ReadOutcome::unreadable:
      // errno still holds the cause left by the failed read, so no other call may come between the
      // read and this line.
      return std::unexpected("consume marker failed: " + std::string(std::strerror(errno)));
    case core::ReadOutcome::ok:
      break;
  }
  // A marker nobody can read stays where it is and tells nothing.
  const auto marker = parse_marker(text);
  if (!marker || trimmed(marker->version).empty()) return std::nullopt;
  // With "1.4.0" in the marker and "1.3.9" running, the answer is versionMismatch with both
  // values. The marker stays, so asking again gives the same answer until the expected version
  // runs or a new marker replaces it.
  if (marker->version != running_version) {
    return ordered_json{{"outcome", "versionMismatch"}, {"expected", marker->version}, {"actual", running_version}};
  }
  // Both sides must be known; if either is missing, the matching version alone decides.
  if (marker->bundle && running_bundle) {
    const fs::path expected = canonical_or_given(*marker->bundle);
    const fs::path actual = canonical_or_given(*running_bundle);
    if (expected != actual) {
      return ordered_json{{"outcome", "bundlePathMismatch"}, {"expected", expected.string()}, {"actual", actual.string()}};
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  // A marker that is already gone counts as consumed. Any other failure is returned instead of
  // success, since the file would still be there for the next call.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("consume marker failed: " + ec.message());
  }
  return ordered_json{{"outcome", "success"}};
}

std::expected<void, std::string> arm_update_verification(std::string_view expected_version) {
  // Checked before the folder is looked up, so an empty version is reported as such even when HOME
  // is unset.
  if (trimmed(expected_version).empty()) return std::unexpected(std::string("expected_version must not be empty"));
  const auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  // The bundle is taken now, before the restart, so that the later check can tell when a copy at
  // another place was started.
  return arm_marker(*dir, expected_version, current_bundle());
}

std::expected<std::optional<ordered_json>, std::string> consume_update_verification() {
  const auto dir = app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  return consume_marker(*dir, build::version, current_bundle());
}

std::vector<core::ipc::Command> commands() {
  return {
      {"arm_update_verification", Mode::sync, false,
       [](const Args& args, Context&) {
         return core::ipc::answer_from(arm_update_verification(args.required<std::string>("expectedVersion")));
       }},
      {"consume_update_verification", Mode::sync, false,
       [](const Args&, Context&) -> core::ipc::Answer {
         auto outcome = consume_update_verification();
         if (!outcome) return std::unexpected(outcome.error());
         // No usable marker becomes JSON null, which the caller can tell apart from an error and
         // from an outcome object.
         return *outcome ? std::move(**outcome) : core::ipc::Value(nullptr);
       }},
  };
}

}  // namespace parloom::updater_verify
