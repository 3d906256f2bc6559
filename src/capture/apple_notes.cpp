/*
 * Exports notes from the Notes app and starts an import job over them. import_apple_notes makes a
 * private folder, lets an AppleScript write one numbered HTML file per note into it, has each file
 * converted to text under the note's name, and passes the folder to data::spawn_data. The files
 * and the names the script prints are matched by position alone, so script and C++ code must count
 * and pad alike. The folder holds private text: a step that fails before the job removes it, and
 * afterwards the job's end hook does.
 */
#include "capture/apple_notes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "capture/data.h"
#include "core/files.h"

#include "core/process.h"
#include "core/temp_dir.h"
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
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three further
  // bytes. "é" (C3 A9) gives 3, then (3 << 6) | 0x29 = 0xE9. The length is not checked, so the
  // text must be valid UTF-8.
  char32_t c = lead & (0x3Fu >> extra);
  for (std::size_t k = 1; k <= extra; ++k) c = (c << 6) | (byte(i + k) & 0x3Fu);
  i += extra + 1;
  return c;
}

namespace fs = std::filesystem;

// The number's file: at least four digits, so the export stays paired past 9999 notes.
std::string html_name(std::size_t number) {
  // 7 gives "0007.html" and 12345 gives "12345.html". The script in export_script pads the same
  // way; if the two differed, convert_notes would not find the files.
  std::string digits = std::to_string(number);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return digits + ".html";
}

// A fresh folder only this user can open, for the note bodies on their way to the engine.
std::expected<fs::path, std::string> make_export_folder() {
  auto folder = core::create_private_dir(core::temp_dir(), "parloom-notes-");
  if (!folder) return std::unexpected("Export-Ordner konnte nicht angelegt werden: " + folder.error());
  return folder;
}

void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// The lines of the export's output, without the empty piece after the last line break.
std::vector<std::string> output_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    const auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Empty lines in the middle are kept: a nameless note between "A" and "B" still takes its
    // place. Dropping it would shift the later names onto the wrong numbered files.
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Converts each exported note to "<name>.md"; the number converted.
std::size_t convert_notes(const fs::path& folder, std::string_view output) {
  std::set<std::string> used;
  std::size_t converted = 0;
  const auto lines = output_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const fs::path html = folder / html_name(i + 1);
    // A line without a file is passed over without renumbering, so the lines after it still meet
    // their own files.
    if (!core::is_file(html)) continue;
    const std::string name = unique_name(sanitize_filename(lines[i]), used);
    const auto result = core::run({.argv = {core::tool_path("/usr/bin/textutil"), "-convert", "txt", "-output",
                                            (folder / (name + ".md")).string(), html.string()},
                                   .stdout_stream = core::Stream::null,
                                   .stderr_stream = core::Stream::null},
                                  {.time_limit = core::limits::conversion});
    std::error_code ignored;
    // Deleted whether or not textutil succeeded, so that the raw HTML does not travel on with the
    // folder to the import.
    fs::remove(html, ignored);
    if (result && result->success()) ++converted;
  }
  return converted;
}

}  // namespace

std::expected<std::string, std::string> run_osascript(std::vector<std::string> arguments,
                                                      std::chrono::milliseconds time_limit) {
  std::vector<std::string> argv{core::tool_path("/usr/bin/osascript")};
  argv.insert(argv.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  const auto result = core::run({.argv = std::move(argv), .stderr_stream = core::Stream::null},
                                {.time_limit = time_limit});
  if (!result) return std::unexpected("osascript nicht startbar: " + std::string(std::strerror(result.error().error_number)));
  // Tested before the exit status, so that a run stopped at the limit gets its own message and not
  // the general one about access.
  if (result->timed_out) {
    return std::unexpected(std::string(
        "Zeitüberschreitung beim Notizen-Zugriff (evtl. wartet eine Automations-Freigabe auf Bestätigung)"));
  }
  if (!result->status.success()) {
    return std::unexpected(std::string(
        "Notizen.app-Zugriff fehlgeschlagen (Automations-Freigabe erteilt? Systemeinstellungen > "
        "Datenschutz & Sicherheit > Automatisierung)"));
  }
  // Refused and not repaired: a replaced character would give a folder name that Notes does not
  // know, and the export looks the folder up by name.
  if (!core::utf8::is_valid(result->out)) return std::unexpected(std::string("osascript-Ausgabe ist kein gültiges UTF-8"));
  return std::move(result->out);
}

std::string sanitize_filename(std::string_view name) {
  // next_scalar reads continuation bytes without checking for the end, so ill-formed input has to
  // be replaced first.
  const std::string input = core::utf8::lossy(name);
  std::string replaced;
  replaced.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t start = i;
    const char32_t c = next_scalar(input, i);
    if (c == U'/' || c == U':' || c == 0) {
      replaced += '-';
    } else if (is_other_control(c)) {
      replaced += ' ';
    } else {
      replaced.append(input, start, i - start);
    }
  }
  std::string_view kept = core::utf8::trim(replaced);
  kept = core::utf8::trim(cut_bytes(core::utf8::cut(kept, 120), name_byte_budget));
  return kept.empty() ? std::string("Notiz") : std::string(kept);
}

// `used` holds keys, not names, so lookup and insert have to form them alike. "Plan" followed by
// "plan" gives "plan (2)", with the caller's spelling kept.
std::string unique_name(const std::string& name, std::set<std::string>& used) {
  std::string chosen = name;
  for (std::size_t n = 2; used.contains(core::utf8::caseless_key(chosen)); ++n) {
    chosen = name + " (" + std::to_string(n) + ")";
  }
  used.insert(core::utf8::caseless_key(chosen));
  return chosen;
}

std::vector<std::string> split_folders(std::string_view output) {
  std::vector<std::string> folders;
  std::string_view rest = core::utf8::trim(output);
  // "Work, , Home" gives "Work" and "Home": the piece between the two separators is empty and
  // skipped, and the last one is taken when comma is npos. Empty output never enters the loop and
  // gives an empty list.
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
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

// A note's file and its name come from the same pass of the loop, which is what lets convert_notes
// pair them by position. Padding takes the last four characters of "0000" and the number: 12 gives
// "000012", then "0012". Longer numbers stay whole, since cutting 10001 to "0001" would hit the
// first note's file. Setting eof to 0 empties the file before the write.
std::string export_script() {
  return "on run argv\n"
         "  set exportFolder to item 1 of argv\n"
         "  set folderName to item 2 of argv\n"
         "  set noteNames to {}\n"
         "  tell application \"Notes\"\n"
         "    if folderName is \"\" then\n"
         "      set theNotes to every note\n"
         "    else\n"
         "      set theNotes to every note of folder folderName\n"
         "    end if\n"
         "    set i to 1\n"
         "    repeat with n in theNotes\n"
         "      set digits to i as text\n"
         "      if (count of digits) < 4 then set digits to text -4 thru -1 of (\"0000\" & digits)\n"
         "      set f to open for access POSIX file (exportFolder & \"/\" & digits & \".html\") with write permission\n"
         "      set eof of f to 0\n"
         "      write (body of n) to f as «class utf8»\n"
         "      close access f\n"
         "      set end of noteNames to (name of n)\n"
         "      set i to i + 1\n"
         "    end repeat\n"
         "  end tell\n"
         "  set AppleScript's text item delimiters to linefeed\n"
         "  return noteNames as text\n"
         "end run\n";
}

// A missing `folder` turns into the empty string, which the script takes as every note. The call
// blocks through export and conversion, while the import goes on as a job, so the count says what
// was converted and not what was imported.
std::expected<std::size_t, std::string> import_apple_notes(core::AppHandle& app,
                                                           const std::shared_ptr<data::DataSlot>& slot,
                                                           const std::optional<std::string>& folder) {
  auto made = make_export_folder();
  if (!made) return std::unexpected(std::move(made.error()));
  const fs::path export_folder = *made;
  // The folder holds note bodies: whatever fails from here on takes it along.
  const auto fail = [&](std::string error) -> std::expected<std::size_t, std::string> {
    remove_folder(export_folder);
    return std::unexpected(std::move(error));
  };
  const fs::path script = export_folder / "export.applescript";
  if (auto written = core::write_file_atomically(script, export_script(), 0600); !written) {
    return fail("AppleScript konnte nicht geschrieben werden: " + written.error());
  }
  // "--" ends osascript's options before the script file and its arguments, the folder name too.
  auto output = run_osascript({"--", script.string(), export_folder.string(), folder.value_or("")},
                              core::limits::notes_export);
  std::error_code ignored;
  // Removed before the conversions and the job, also after a failed run, so that the script does
  // not end up among the files to import.
  fs::remove(script, ignored);
  if (!output) return fail(std::move(output.error()));
  const std::size_t converted = convert_notes(export_folder, *output);
  // A single failed conversion does not stop the import; only a run that leaves nothing converted
  // does.
  if (converted == 0) return fail("Keine Notizen gefunden (leerer Ordner oder Export fehlgeschlagen)");
  // The job's end hook removes the folder, also when the job cannot start.
  auto started = data::spawn_data(app, slot, {"--import-dir", export_folder.string()},
                                  [export_folder] { remove_folder(export_folder); });
  // Returned directly and not through fail, because the hook given to spawn_data already has the
  // folder's removal.
  if (!started) return std::unexpected(std::move(started.error()));
  return converted;
}

// The import command holds its own share of `slot`, so the slot lives at least as long as the
// command does.
std::vector<core::ipc::Command> commands(std::shared_ptr<data::DataSlot> slot) {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Both wait for osascript (and textutil), up to minutes.
  return {
      {"apple_notes_folders", Mode::sync, true,
       [](const Args&, Context&) -> Answer { return core::ipc::answer_from(apple_notes_folders()); }},
      {"import_apple_notes", Mode::sync, true,
       [slot](const Args& args, Context& c) -> Answer {
         return core::ipc::answer_from(import_apple_notes(c.app, slot, args.optional<std::string>("folder")));
       }},
  };
}

}  // namespace parloom::apple_notes
