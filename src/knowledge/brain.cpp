/*
 * Runs the engine as a child process and turns its output into answers for the page. brain_command
 * builds the launch, run_to_end carries it out and reports what went wrong with the process
 * itself, and the parse and judge functions decide what the output means. Page commands are rows
 * of one table: engine_request translates the page's arguments into a command line or a stdin
 * payload, and run_page_command picks the matching run and reading. commands registers these rows
 * beside the questions, fan-outs and exports, whose requests share the two slots passed in.
 */
#include "knowledge/brain.h"

#include <algorithm>
#include <cstring>

#include "capture/usage.h"
#include "core/json_text.h"
#include "core/time_limits.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::brain {
namespace {

using core::ipc::Answer;
using core::ipc::Args;
using core::ipc::Command;
using core::ipc::Context;
using core::ipc::Mode;
using nlohmann::json;

constexpr std::string_view start_failure_prefix = "python3 konnte nicht gestartet werden: ";
constexpr std::size_t error_cut = 300;

std::string system_text(int error_number) { return std::strerror(error_number); }

std::string trimmed_text(std::string_view bytes) {
  return std::string(core::utf8::trim(core::utf8::lossy(bytes)));
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(core::utf8::cut(text, count));
}

// Stdout as JSON whatever the exit status, else the text that explains why not.
std::expected<json, std::string> stdout_json_or_source(std::string_view out, std::string_view err) {
  const std::string out_text = trimmed_text(out);
  auto parsed = core::parse_json_text(out_text);
  if (parsed) return std::move(*parsed);
  // Blank stdout hands over to stderr: stdout of only a newline with "no database" on stderr gives
  // "no database". When both are blank the error is an empty string.
  return std::unexpected(out_text.empty() ? trimmed_text(err) : out_text);
}

Answer json_answer(JsonResult result) { return core::ipc::answer_from(std::move(result)); }

// A search text as the engine takes it: trimmed, and no argument at all when nothing remains.
void append_query(std::vector<std::string>& arguments, std::string_view query) {
  const std::string_view trimmed = core::utf8::trim(query);
  if (!trimmed.empty()) arguments.emplace_back(trimmed);
}

}  // namespace

// ---- the bridge -------------------------------------------------------------------------------

std::expected<core::RunResult, std::string> run_to_end(core::ProcessSpec launch,
                                                       const settings::Settings& settings,
                                                       std::optional<std::string> input,
                                                       std::string_view start_prefix) {
  // The limit is kept in a variable because the time-out text below has to name the same limit the
  // run was given.
  const auto limit = core::limits::one_shot(settings.claude_timeout);
  auto result = core::run(std::move(launch),
                          {.input = std::move(input), .time_limit = limit, .end_on_input_error = true});
  // Only trouble with the process itself becomes an error here. A non-zero exit is returned as a
  // normal result, and the caller decides whether the status matters. The first matching check
  // supplies the message, so a run that both refused its input and timed out reports the input
  // error.
  if (!result) return std::unexpected(std::string(start_prefix) + system_text(result.error().error_number));
  if (result->ended_for) return std::unexpected(*result->ended_for);
  if (result->input_error) return std::unexpected(system_text(*result->input_error));
  if (result->timed_out) return std::unexpected(settings::timeout_text(limit));
  if (result->output_too_long) return std::unexpected(core::output_too_long_text());
  return std::move(*result);
}

std::expected<core::ChildProcess, std::string> spawn_brain(const core::AppHandle& app,
                                                           std::string_view profile,
                                                           const std::vector<std::string>& arguments) {
  // Unlike run_brain, this loads the settings itself and returns while the child is still running.
  // No time limit is applied here, so draining the pipes and ending the child is left to the
  // caller.
  auto launch = brain_command(app, settings::load(), profile, arguments);
  if (!launch) return std::unexpected(launch.error());
  // Nobody can cancel it once Parloom has gone, and nobody would read its answer.
  launch->ends_with_parloom = true;
  auto child = core::ChildProcess::spawn(*launch);
  if (!child) return std::unexpected(std::string(start_failure_prefix) + system_text(child.error().error_number));
  return std::move(*child);
}

std::expected<core::ProcessSpec, std::string> brain_command(const core::AppHandle& app,
                                                            const settings::Settings& settings,
                                                            std::string_view profile,
                                                            const std::vector<std::string>& arguments) {
  // The environment comes first because it can refuse the profile, and then no launch must be
  // handed out at all.
  const auto env = settings::env_for_gbrain(settings, profile);
  if (!env) return std::unexpected(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  // The arguments go behind whatever engine_command already put into argv, so the flag and its
  // values reach the engine in the order given.
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  // This holds for stdin runs too: run_with_stdin leaves the stream as it is and passes its
  // payload to core::run as the input option.
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::pipe;
  settings::apply_run_env(launch, *env);
  return launch;
}

std::expected<core::RunResult, std::string> run_brain(const core::AppHandle& app,
                                                      const settings::Settings& settings,
                                                      std::string_view profile,
                                                      const std::vector<std::string>& arguments, Effect effect) {
  auto launch = brain_command(app, settings, profile, arguments);
  if (!launch) return std::unexpected(launch.error());
  launch->ends_with_parloom = effect == Effect::reads;
  return run_to_end(std::move(*launch), settings, std::nullopt, start_failure_prefix);
}

JsonResult run_with_stdin(const core::AppHandle& app, const settings::Settings& settings,
                          std::string_view profile, std::string_view flag, std::string_view payload) {
  // The payload never appears on the command line; only the flag does. ends_with_parloom is not
  // set here as it is for reads in run_brain, which fits the table: every stdin_run row there
  // changes the knowledge base.
  auto launch = brain_command(app, settings, profile, {std::string(flag)});
  if (!launch) return std::unexpected(launch.error());
  auto run = run_to_end(std::move(*launch), settings, std::string(payload), "");
  if (!run) return std::unexpected(run.error());
  return judge_stdin_run(*run);
}

// The "error" text is returned whole; the 300 cut applies only to the fallback. So {"error":""}
// gives an empty message, while an object without a string under "error" is shown as raw text.
std::string engine_error(std::string_view err) {
  const std::string text = trimmed_text(err);
  const auto parsed = core::parse_json_text(text);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("error");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return first_chars(text, error_cut);
}

// Here the exit status decides first: output on stdout is ignored after a failure, and stderr is
// ignored after a success.
JsonResult judge_stdin_run(const core::RunResult& run) {
  if (!run.status.success()) return std::unexpected(engine_error(run.err));
  auto parsed = core::parse_json_text(trimmed_text(run.out));
  if (!parsed) return std::unexpected("unerwartete Engine-Ausgabe: " + parsed.error());
  return std::move(*parsed);
}

JsonResult parse_engine_json(std::string_view out, std::string_view err) {
  auto value = stdout_json_or_source(out, err);
  if (!value) return std::unexpected(first_chars(value.error(), error_cut));
  return value;
}

JsonResult parse_engine_json_labeled(std::string_view out, std::string_view err) {
  auto value = stdout_json_or_source(out, err);
  // The label counts towards the cut: it takes 21 characters, which leaves 279 for the engine's
  // text.
  if (!value) return std::unexpected(first_chars("Unerwartete Antwort: " + value.error(), error_cut));
  return value;
}

// A page text on success is returned in full; the cut applies to the error alone.
TextResult read_raw_text(const core::RunResult& run) {
  if (run.status.success()) return trimmed_text(run.out);
  return std::unexpected(first_chars(trimmed_text(run.err), error_cut));
}

// ---- page commands ----------------------------------------------------------------------------

const std::vector<PageCommand>& page_commands() {
  using enum Reading;
  using enum ParamKind;
  // Names for the bool column, so that a row says what it does to the knowledge base.
  constexpr bool changes = true;
  constexpr bool reads = false;
  // Each row gives name, flag, reading, whether it changes anything, and the parameters. Parameter
  // order matters: for runs without stdin it is the order of the values after the flag. The third
  // parameter field is used only for text and integer values in stdin rows, where it may differ
  // from the page's key, as with versionId and version_id; elsewhere it stays empty.
  static const std::vector<PageCommand> table = {
      {"brain_restore_page", "--restore-page", parsed, changes, {{"slug", text, ""}}},
      {"brain_trash", "--trash", parsed, reads, {}},
      {"brain_revert_version", "--revert-version", stdin_run, changes,
       {{"slug", text, "slug"}, {"versionId", integer, "version_id"}}},
      {"brain_versions", "--versions", parsed, reads, {{"slug", text, ""}}},
      {"brain_contradictions", "--contradictions", parsed, reads, {}},
      {"brain_experts", "--experts", parsed, reads, {{"topic", text, ""}}},
      {"brain_relations", "--relations", parsed, reads, {{"slug", text, ""}}},
      {"brain_delete_page", "--delete-page", raw_text, changes, {{"slug", text, ""}}},
      {"brain_get_page", "--get", raw_text, reads, {{"slug", text, ""}}},
      {"brain_list_pages", "--list-pages", parsed, reads, {{"query", query, ""}}},
      {"backfill_titles", "--backfill-titles", labeled, changes, {{"dryRun", dry_run, ""}}},
      {"brain_schema", "--schema-info", labeled, reads, {}},
      {"brain_stats", "--brain-stats", labeled, reads, {}},
      {"brain_quality_save", "--quality-save", stdin_run, changes, {{"items", value, ""}}},
      {"brain_quality_questions", "--quality-boost", parsed, reads, {{"count", count, ""}}},
      {"brain_merge_pages", "--merge-pages", stdin_run, changes,
       {{"source", text, "source"}, {"target", text, "target"}}},
      {"brain_update_page", "--update-page", stdin_run, changes, {{"payload", value, ""}}},
      {"brain_anomalies", "--anomalies", parsed, reads, {}},
      {"brain_on_this_day", "--on-this-day", parsed, reads, {}},
      {"brain_trajectory", "--trajectory", parsed, reads, {{"slug", text, ""}}},
      {"brain_forget_fact", "--forget-fact", stdin_run, changes, {{"id", integer, "id"}}},
      {"brain_facts", "--facts", parsed, reads, {{"slug", text, ""}}},
      {"brain_remove_link", "--remove-link", stdin_run, changes,
       {{"from", text, "from"}, {"to", text, "to"}}},
      {"brain_add_link", "--add-link", stdin_run, changes, {{"from", text, "from"}, {"to", text, "to"}}},
      {"brain_remove_tag", "--remove-tag", stdin_run, changes,
       {{"slug", text, "slug"}, {"tag", text, "tag"}}},
      {"brain_add_tag", "--add-tag", stdin_run, changes, {{"slug", text, "slug"}, {"tag", text, "tag"}}},
  };
  return table;
}

const PageCommand* find_page_command(std::string_view name) {
  const auto& table = page_commands();
  // The pointer refers into the static table, so it stays valid and the caller must not free it.
  // An unknown name gives nullptr.
  const auto it = std::ranges::find(table, name, &PageCommand::name);
  return it == table.end() ? nullptr : &*it;
}

// Walks the parameters once and fills either the argument list or the payload. For brain_add_tag
// with slug "a" and tag "b", the arguments are just --add-tag and the payload is
// {"slug":"a","tag":"b"}. For brain_versions with slug "a", the arguments are --versions and "a",
// and there is no payload.
EngineRequest engine_request(const PageCommand& command, const Args& args) {
  EngineRequest request{.arguments = {std::string(command.flag)}, .changes = command.changes};
  const bool on_stdin = command.reading == Reading::stdin_run;
  json object = json::object();
  std::optional<json> whole;
  for (const Param& param : command.params) {
    switch (param.kind) {
      case ParamKind::text: {
        auto value = args.required<std::string>(param.key);
        if (on_stdin) {
          object[std::string(param.member)] = std::move(value);
        } else {
          request.arguments.push_back(std::move(value));
        }
        break;
      }
      case ParamKind::query:
        append_query(request.arguments, args.required<std::string>(param.key));
        break;
      case ParamKind::dry_run:
        // A dry run clears the changes flag for this request only; the table row keeps it.
        // run_page_command then skips the target check and runs it as a read.
        if (args.required<bool>(param.key)) {
          request.arguments.emplace_back("--dry-run");
          request.changes = false;
        }
        break;
      case ParamKind::count:
        request.arguments.push_back(std::to_string(args.required<std::uint32_t>(param.key)));
        break;
      case ParamKind::integer:
        // Integers and whole values are collected only for the payload, so both kinds belong in
        // stdin_run rows; in another row they would be read but not sent.
        object[std::string(param.member)] = args.required<std::int64_t>(param.key);
        break;
      case ParamKind::value:
        whole = args.required<json>(param.key);
        break;
    }
  }
  // A whole value takes the place of the object, so members gathered from other parameters of the
  // same row would not be sent with it.
  if (on_stdin) request.payload = core::to_json_text(whole ? *whole : object);
  return request;
}

Answer run_page_command(const core::AppHandle& app, const PageCommand& command, const Args& args) {
  const auto profile = args.required<std::string>("profile");
  const EngineRequest request = engine_request(command, args);
  // One snapshot serves the target check and the run, so a settings change in between cannot make
  // them disagree about the profile.
  const settings::Settings current = settings::load();
  // A change must never land in another knowledge base than the one the page named.
  if (request.changes) {
    // Only the refusal matters here; the target itself is not used. The check is needed because an
    // unknown profile id otherwise falls back to the default knowledge base.
    if (auto target = settings::change_target(current, profile); !target) return std::unexpected(target.error());
  }
  if (command.reading == Reading::stdin_run) {
    // The payload is set whenever the reading is stdin_run, so dereferencing it here relies on
    // engine_request testing the same condition.
    return json_answer(run_with_stdin(app, current, profile, command.flag, *request.payload));
  }
  // Takes the flag from the request, not from the row, so that a dry run counts as a read and ends
  // with Parloom.
  const auto run = run_brain(app, current, profile, request.arguments, request.changes ? Effect::changes : Effect::reads);
  if (!run) return std::unexpected(run.error());
  switch (command.reading) {
    case Reading::parsed:
      return json_answer(parse_engine_json(run->out, run->err));
    case Reading::labeled:
      return json_answer(parse_engine_json_labeled(run->out, run->err));
    case Reading::raw_text:
    // Already answered above; listed so that the switch names every reading.
    case Reading::stdin_run:
      break;
  }
  return core::ipc::answer_from(read_raw_text(*run));
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

// A question or dossier in the think slot: the profile, then the text that follows `flag`.
Command question_command(std::string_view name, std::string_view key, std::string_view flag,
                         const std::shared_ptr<ThinkSlot>& think) {
  // The handler outlives this call. It shares ownership of the slot, but key and flag are captured
  // as views, so callers must pass text that lives as long as the command, such as literals.
  return {name, Mode::async, false, [key, flag, think](const Args& args, Context& context) {
            const auto profile = args.required<std::string>("profile");
            const auto text = args.required<std::string>(key);
            return core::ipc::answer_from(think_slot_run(context.app, *think, profile, {std::string(flag), text}));
          }};
}

Answer federated_answer(std::expected<std::vector<FederatedAnswer>, std::string> answers) {
  if (!answers) return std::unexpected(answers.error());
  return core::codec::encode(*answers);
}

}  // namespace

// Questions and dossiers get the same think slot and therefore exclude each other; the two fan-out
// commands share the federated slot in the same way. The cancel command holds both.
std::vector<Command> commands(std::shared_ptr<ThinkSlot> think, std::shared_ptr<FederatedSlot> federated) {
  std::vector<Command> table = {
      question_command("brain_think", "question", "--think", think),
      question_command("brain_dossier", "name", "--dossier", think),
      {"brain_think_all", Mode::async, false,
       [federated](const Args& args, Context& context) {
         const auto question = args.required<std::string>("question");
         // Recorded before the run starts, so a question that fails or is cancelled is counted as
         // well.
         usage::record_later("fragen");
         return federated_answer(
             run_all_profiles(context.app, *federated, {"--think", question}));
       }},
      {"brain_list_pages_all", Mode::async, false,
       [federated](const Args& args, Context& context) {
         std::vector<std::string> arguments = {"--list-pages"};
         // A blank query adds nothing, so every profile is then asked with --list-pages alone.
         append_query(arguments, args.required<std::string>("query"));
         return federated_answer(run_all_profiles(context.app, *federated, arguments));
       }},
      {"brain_think_cancel", Mode::sync, false,
       [think, federated](const Args&, Context&) -> Answer {
         // The page does not say which kind of request is running, so both slots are cancelled.
         brain_think_cancel(*think, *federated);
         return nullptr;
       }},
      {"export_answer_markdown", Mode::sync, false,
       [](const Args& args, Context&) {
         return core::ipc::answer_from(export_answer_markdown(args.required<std::string>("content")));
       }},
      {"export_draft_markdown", Mode::sync, false,
       [](const Args& args, Context&) {
         const auto label = args.required<std::string>("label");
         const auto content = args.required<std::string>("content");
         return core::ipc::answer_from(export_draft_markdown(label, content));
       }},
      // Waits for the converter, so it answers from a worker.
      {"export_draft_docx", Mode::sync, true,
       [](const Args& args, Context&) {
         const auto label = args.required<std::string>("label");
         const auto html = args.required<std::string>("html");
         return core::ipc::answer_from(export_draft_docx(label, html));
       }},
  };
  for (const PageCommand& command : page_commands()) {
    // Capturing the row by reference is sound only because page_commands returns a static table;
    // with a local copy the handlers would be left with dangling references.
    table.push_back({command.name, Mode::async, false, [&command](const Args& args, Context& context) {
                       return run_page_command(context.app, command, args);
                     }});
  }
  return table;
}

}  // namespace parloom::brain
