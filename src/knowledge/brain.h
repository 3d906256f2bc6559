// Access to the knowledge bases through the engine: one engine child per request, started for a
// chosen GBrain profile; the ways its output is read; the question slots and the fan-out over
// every knowledge base; the page commands; and the answer and draft exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/process.h"
#include "settings/settings.h"

namespace parloom::brain {

// Names one question request, so that a request only ever takes its own children out of a slot
// even after a cancel has let another request in.
using RequestToken = std::uint64_t;

// At most one question or dossier at a time. The slot is occupied from the request's busy check
// until it takes its engine back out, or until a cancel empties it.
struct ThinkSlot {
  std::mutex mutex;
  std::optional<RequestToken> owner;
  // The owner's engine once started; its output pipes stay with the request that reads them.
  std::optional<core::ChildProcess> child;
};

// At most one fan-out over every knowledge base at a time: one engine per profile.
struct FederatedSlot {
  struct Entry {
    RequestToken owner;
    std::size_t profile_index;
    core::ChildProcess child;
  };
  std::mutex mutex;
  std::optional<RequestToken> owner;
  std::vector<Entry> children;  // in the order they were started
};

using JsonResult = std::expected<nlohmann::json, std::string>;
using TextResult = std::expected<std::string, std::string>;

// ---- the bridge -------------------------------------------------------------------------------

// Starts the engine for `profile` with these arguments after the script: stdin from the null
// device, stdout and stderr piped, the GBrain environment of that profile (an id no profile has
// falls back to the default one). It only answers Parloom and ends with it. Error: "python3
// konnte nicht gestartet werden: {reason}".
std::expected<core::ChildProcess, std::string> spawn_brain(const core::AppHandle& app,
                                                           std::string_view profile,
                                                           const std::vector<std::string>& arguments);

// One engine run to its end, both outputs drained while `input` (if any) is fed, within the
// one-shot time limit; a run that outlives it is ended with its group. Errors: `start_prefix`
// and the system's text when it cannot start, the system's text when it stopped taking its
// input, the time-out text.
std::expected<core::RunResult, std::string> run_to_end(core::ProcessSpec launch,
                                                       const settings::Settings& settings,
                                                       std::optional<std::string> input,
                                                       std::string_view start_prefix);

// The command line spawn_brain starts, for a caller that runs it under a time limit of its own;
// the environment's refusal (settings::env_for_gbrain) when the run must not start.
std::expected<core::ProcessSpec, std::string> brain_command(const core::AppHandle& app,
                                                            const settings::Settings& settings,
                                                            std::string_view profile,
                                                            const std::vector<std::string>& arguments);

// What an engine run does: it only answers Parloom, so it ends when Parloom ends, or it changes
// the knowledge base, so it runs on to its time limit.
enum class Effect { reads, changes };

// Runs the engine as spawn_brain starts it to its end, both outputs drained together, within the
// one-shot time limit. Errors: the start failure as above, or the time-out text.
std::expected<core::RunResult, std::string> run_brain(const core::AppHandle& app,
                                                      const settings::Settings& settings,
                                                      std::string_view profile,
                                                      const std::vector<std::string>& arguments, Effect effect);

// Runs the engine with `flag` alone and `payload` on stdin (written while the output is drained),
// and judges the exit: the JSON on stdout on success; the "error" text of a JSON object on stderr,
// else 300 characters of stderr, on failure; "unerwartete Engine-Ausgabe: {reason}" when a
// successful run printed no JSON. A start failure is the system's text alone.
JsonResult run_with_stdin(const core::AppHandle& app, const settings::Settings& settings,
                          std::string_view profile, std::string_view flag, std::string_view payload);

// The readings of a finished run that do not look at its exit status: the JSON on stdout, else
// 300 characters of the trimmed stdout (of stderr when stdout is blank), plain or after
// "Unerwartete Antwort: " with the cut applied to the whole text.
JsonResult parse_engine_json(std::string_view out, std::string_view err);
JsonResult parse_engine_json_labeled(std::string_view out, std::string_view err);
// The reading of a page text: the trimmed stdout on success, else 300 characters of stderr.
TextResult read_raw_text(const core::RunResult& run);
// How a stdin run's exit and output are judged (see run_with_stdin).
JsonResult judge_stdin_run(const core::RunResult& run);
// What a failed run's stderr says: the "error" text of a JSON object (even an empty one), else
// the first 300 characters of the trimmed text.
std::string engine_error(std::string_view err);

// ---- page commands ----------------------------------------------------------------------------

enum class Reading { parsed, labeled, raw_text, stdin_run };

// How one argument of a page command reaches the engine.
enum class ParamKind {
  text,     // a text, unchanged
  query,    // a text, trimmed; left out when nothing remains
  dry_run,  // a boolean; true adds "--dry-run" and makes the run one that changes nothing
  count,    // an unsigned 32-bit number, as decimal digits
  integer,  // a signed 64-bit number
  value,    // any JSON value, sent as the whole stdin payload
};

struct Param {
  std::string_view key;     // the page's argument key
  ParamKind kind;
  std::string_view member;  // in a stdin object: its key
};

struct PageCommand {
  std::string_view name;
  std::string_view flag;
  Reading reading;
  bool changes;  // changes the knowledge base: an unknown profile id is refused
  std::vector<Param> params;
};

// Every page command, one row each.
const std::vector<PageCommand>& page_commands();
const PageCommand* find_page_command(std::string_view name);

// One page command's engine run, built from the page's arguments (read in table order).
struct EngineRequest {
  std::vector<std::string> arguments;  // the flag first; only the flag for stdin runs
  std::optional<std::string> payload;  // compact JSON with sorted keys, for stdin runs
  bool changes = false;
};
EngineRequest engine_request(const PageCommand& command, const core::ipc::Args& args);

// Runs one page command for the page's arguments ("profile" first).
core::ipc::Answer run_page_command(const core::AppHandle& app, const PageCommand& command,
                                   const core::ipc::Args& args);

// ---- questions --------------------------------------------------------------------------------

// One knowledge base's part of a fan-out; members in this order.
struct FederatedAnswer {
  std::string profile;
  std::string name;
  bool ok = false;
  std::string answer;
  std::string error;
};

enum class ExitOutcome {
  succeeded,
  failed,
  none,  // the child was taken out by a cancel, or waiting for it failed
};

FederatedAnswer federated_entry(std::string_view profile, std::string_view name, ExitOutcome outcome,
                                std::string_view out, std::string_view err);

// Runs one question or dossier in the think slot: the engine's stdout, whole, or an error text.
TextResult think_slot_run(const core::AppHandle& app, ThinkSlot& slot, std::string_view profile,
                          const std::vector<std::string>& arguments);

// Runs the same engine arguments against every GBrain profile at once: one answer per profile,
// in settings order.
std::expected<std::vector<FederatedAnswer>, std::string> run_all_profiles(
    const core::AppHandle& app, FederatedSlot& slot, const std::vector<std::string>& arguments);

// Ends the running question and fan-out, killing their engines.
void brain_think_cancel(ThinkSlot& think, FederatedSlot& federated);

// ---- exports ----------------------------------------------------------------------------------

// "Downloads" in the home folder, created when missing.
std::expected<std::filesystem::path, std::string> downloads_dir();

// Writes `content` into a new file of Downloads named `stem` + `extension`, or `stem`-2 and on when
// that name is taken, and returns its full path: an export never replaces a file.
TextResult write_new_download(std::string stem, std::string_view extension, std::string_view content);

// Each writes one file into Downloads and returns its full path.
TextResult export_answer_markdown(std::string_view content);
TextResult export_draft_markdown(std::string_view label, std::string_view content);
TextResult export_draft_docx(std::string_view label, std::string_view html);

// ---- plain questions, as the schedules ask them ------------------------------------------------

// Asks the knowledge base `profile` one question ("--think"): the engine's stdout as it came on
// success; otherwise its trimmed stderr, or "think fehlgeschlagen" when that is empty.
std::expected<std::string, std::string> run_think(const core::AppHandle& app, std::string_view profile,
                                                  std::string_view question);

// The "answer" text of an engine answer given as a JSON object, else the trimmed output.
std::string extract_answer(std::string_view raw);

// The page commands, the questions in `think`, the fan-outs in `federated`, and the exports.
std::vector<core::ipc::Command> commands(std::shared_ptr<ThinkSlot> think, std::shared_ptr<FederatedSlot> federated);

}  // namespace parloom::brain

namespace parloom::core::codec {

template <>
struct RecordFields<brain::FederatedAnswer> {
  static constexpr std::string_view name = "FederatedAnswer";
  static constexpr auto fields = std::tuple{
      field("profile", &brain::FederatedAnswer::profile),
      field("name", &brain::FederatedAnswer::name),
      field("ok", &brain::FederatedAnswer::ok),
      field("answer", &brain::FederatedAnswer::answer),
      field("error", &brain::FederatedAnswer::error),
  };
};

}  // namespace parloom::core::codec
