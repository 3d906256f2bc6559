/*
 * Turns the raw output of two kinds of child process, the date tool and an engine question, into
 * usable text, and labels into file names. Output goes through lossy decoding before it is
 * trimmed. What run_think returns on success is untrimmed; extract_answer does the trimming and
 * looks inside the JSON. The routines share no state.
 */
#include "reports.h"

#include <cstdint>

#include "brain.h"
#include "core/json_text.h"
#include "core/process.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "onboarding.h"
#include "settings.h"

namespace parloom::reports {
namespace {

std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

constexpr std::size_t filename_max = 80;

// C0 and C1 control characters other than those that become "-". In valid UTF-8 a C1 control is
// the byte 0xC2 followed by 0x80..0x9F.
bool is_c1_control(std::string_view text, std::size_t i) {
  // Plain char may be signed and would then never equal 0xC2, hence the casts. The length test
  // keeps a final 0xC2 from being read past the end.
  return static_cast<std::uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<std::uint8_t>(text[i + 1]) >= 0x80 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::optional<std::string> date_field_with(const std::vector<std::string>& arguments) {
  core::ProcessSpec launch{.argv = {core::tool_path("/bin/date")},
                         .stdout_stream = core::Stream::pipe,
                         .stderr_stream = core::Stream::null};
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  const auto result = core::run(std::move(launch), {.time_limit = onboarding::short_run_limit});
  if (!result || !result->success()) return std::nullopt;
  return trimmed(core::utf8::lossy(result->out));
}

std::optional<std::string> date_field(std::string_view format) {
  return date_field_with({"+" + std::string(format)});
}

std::expected<std::string, std::string> run_think(const core::AppHandle& app, std::string_view profile,
                                                  std::string_view question) {
  const settings::Settings current = settings::load();
  auto run = brain::run_brain(app, current, profile, {"--think", std::string(question)});
  if (!run) return std::unexpected(run.error());
  if (run->status.success()) return core::utf8::lossy(run->out);
  std::string err = trimmed(core::utf8::lossy(run->err));
  if (err.empty()) return std::unexpected(std::string("think fehlgeschlagen"));
  return std::unexpected(std::move(err));
}

std::string extract_answer(std::string_view raw) {
  std::string text = trimmed(raw);
  const auto parsed = core::parse_json_text(text);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("answer");
    // An object whose "answer" is missing or not a text falls through and is returned whole:
    // {"answer":"Ja"} gives Ja, {"answer":5} stays as it is.
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return text;
}

std::string sanitize_filename(std::string_view label) {
  std::string mapped;
  // No input byte yields more than one output byte, so this capacity is enough.
  mapped.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(label[i]);
    // NUL has to be tested here, since the next branch would make it a blank.
    if (byte == '/' || byte == ':' || byte == 0) {
      mapped += '-';
    } else if (byte < 0x20 || byte == 0x7F) {
      mapped += ' ';
    } else if (is_c1_control(label, i)) {
      mapped += ' ';
      // Steps over the pair's second byte, which would otherwise be copied as a stray continuation
      // byte.
      ++i;
    } else {
      mapped += label[i];
    }
  }
  // Trimming first keeps leading blanks from using up the 80 characters.
  const std::string_view cut = core::utf8::cut(core::utf8::trim(mapped), filename_max);
  // The cut can fall just after a blank, hence the second trim.
  std::string name = trimmed(cut);
  return name.empty() ? std::string("Bericht") : name;
}

}  // namespace parloom::reports
