/*
 * Asks the Notes app for its folder names through osascript, and turns note names into usable file
 * names. apple_notes_folders passes a fixed script to run_osascript, which answers either the
 * complete output as valid UTF-8 or a German error text, and split_folders cuts that output into
 * names. sanitize_filename has to come before unique_name, because the cleaning leaves room for
 * the suffix that the numbering may add. No state is kept between calls; the set of names already
 * used belongs to the caller.
 */
#include "apple_notes.h"

#include <cstring>

#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace parloom::apple_notes {
namespace {

constexpr std::string_view folders_script = "tell application \"Notes\" to get name of every folder";

// A name, a " (n)" suffix of up to eight digits and ".md" within one file name of 255 bytes.
constexpr std::size_t name_byte_budget = 255 - std::strlen(" (99999999)") - std::strlen(".md");

bool is_other_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The longest start of valid UTF-8 `text` within `bytes`, ending on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // The text is longer than `bytes` here, so text[end] exists. Stepping back over continuation
  // bytes (10xxxxxx) lands on a lead byte: "aé" is 61 C3 A9, and a limit of 2 moves end from 2 to
  // 1, leaving "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Decodes one scalar value of valid UTF-8 at `i` and moves past it.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t c = lead & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) c = (c << 6) | (byte(i + k) & 0x3Fu);
  i += extra + 1;
  return c;
}

}  // namespace

std::expected<std::string, std::string> run_osascript(std::vector<std::string> arguments,
                                                      std::chrono::milliseconds time_limit) {
  std::vector<std::string> argv{core::tool_path("/usr/bin/osascript")};
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  const auto result = core::run({.argv = std::move(argv), .stderr_stream = core::Stream::null},
                                {.time_limit = time_limit});
  if (!result) return std::unexpected("osascript nicht startbar: " + std::string(std::strerror(result.error().error_number)));
  if (result->timed_out) {
    return std::unexpected(std::string(
        "Zeitüberschreitung beim Notizen-Zugriff (evtl. wartet eine Automations-Freigabe auf Bestätigung)"));
  }
  if (!result->status.success()) {
    return std::unexpected(std::string(
        "Notizen.app-Zugriff fehlgeschlagen (Automations-Freigabe erteilt? Systemeinstellungen > "
        "Datenschutz & Sicherheit > Automatisierung)"));
  }
  if (!core::utf8::is_valid(result->out)) return std::unexpected(std::string("osascript-Ausgabe ist kein gültiges UTF-8"));
  return std::move(result->out);
}

std::string sanitize_filename(std::string_view name) {
  const std::string input = core::utf8::lossy(name);
  std::string replaced;
  replaced.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(input, i);
    // NUL also counts as a control below, so this test has to come first for it to become a dash.
    if (c == U'/' || c == U':' || c == 0) {
      replaced += '-';
    } else if (is_other_control(c)) {
      replaced += ' ';
    } else {
      replaced.append(input, start, i - start);
    }
  }
  std::string_view kept = core::utf8::trim(replaced);
  // The limit in characters alone is not enough: 120 four-byte characters take 480 bytes, and the
  // budget of 241 leaves 60 of them.
  kept = core::utf8::trim(cut_bytes(core::utf8::cut(kept, 120), name_byte_budget));
  return kept.empty() ? std::string("Notiz") : std::string(kept);
}

std::string unique_name(const std::string& name, std::set<std::string>& used) {
  std::string chosen = name;
  // Each try starts from `name` again, so the third "Plan" becomes "Plan (3)" and not "Plan (2)
  // (3)".
  for (std::size_t n = 2; used.contains(core::utf8::ascii_lower(chosen)); ++n) {
    chosen = name + " (" + std::to_string(n) + ")";
  }
  used.insert(core::utf8::ascii_lower(chosen));
  return chosen;
}

std::vector<std::string> split_folders(std::string_view output) {
  std::vector<std::string> folders;
  std::string_view rest = core::utf8::trim(output);
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    // Without a further separator comma is npos, substr takes the whole remainder, and the loop
    // ends after this piece.
    const std::string_view piece = core::utf8::trim(rest.substr(0, comma));
    if (!piece.empty()) folders.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 2);
  }
  return folders;
}

std::expected<std::vector<std::string>, std::string> apple_notes_folders() {
  auto output = run_osascript({"-e", std::string(folders_script)}, core::limits::notes_folders);
  if (!output) return std::unexpected(std::move(output.error()));
  return split_folders(*output);
}

}  // namespace parloom::apple_notes
