/*
 * Asks macOS Calendar for events through osascript, turns the printed lines into records, and runs
 * the engine as a child process for meeting notes, attachments and pasted images. The script texts
 * and the parsers share one line format, so a change to either side needs the same change on the
 * other. An engine run loads the settings afresh, settles the environment before the launch, waits
 * for the child and then reads its answer; a failed step comes back as error text. The command
 * table at the end offers these to the page, where calendar failures turn into null or an empty
 * list.
 */
#include "meetings/meeting.h"

#include <algorithm>
#include <exception>

#include "core/epoch_seconds.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::meeting {
namespace {

using nlohmann::json;

// Has to stay the same text that attendees_and_line_end writes after each name.
constexpr std::string_view attendee_separator = "||";
constexpr std::string_view start_failure_prefix = "Engine-Start fehlgeschlagen: ";

std::string trimmed(std::string_view text) { return std::string(core::utf8::trim(text)); }

// Blank pieces are dropped, which also takes care of the separator after the last name: "A||B||"
// splits into "A", "B" and "", and gives two names. An empty field gives an empty list.
std::vector<std::string> participants_of(std::string_view field) {
  std::vector<std::string> names;
  while (true) {
    const auto end = field.find(attendee_separator);
    // When no separator is left, end is npos and substr takes the whole rest, so a last name
    // without "||" still counts.
    std::string name = trimmed(field.substr(0, end));
    if (!name.empty()) names.push_back(std::move(name));
    if (end == std::string_view::npos) break;
    field.remove_prefix(end + attendee_separator.size());
  }
  return names;
}

// The script's output, or nothing when it could not run, ran out of time or printed something
// that is not UTF-8. Its exit status does not count: whatever it printed is read.
std::optional<std::string> run_calendar_script(const std::string& script, std::chrono::milliseconds limit) {
  const auto result = core::run({.argv = {core::tool_path("/usr/bin/osascript"), "-e", script},
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = limit});
  if (!result || result->timed_out || !core::utf8::is_valid(result->out)) return std::nullopt;
  return std::move(result->out);
}

// Missing keys that a payload cannot do without: an object has to hold them, a list of the
// record's values has to reach them.
std::optional<std::string> missing_key(const json& value, std::string_view key, std::size_t position) {
  // For a list, position is the index the key's value would have: with ["T"], "body" at position 1
  // is missing because the size 1 is not above 1. A value that is neither object nor list passes
  // here and is left to the decoder.
  const bool present = value.is_object() ? value.contains(key) : !value.is_array() || value.size() > position;
  if (present) return std::nullopt;
  return "missing field `" + std::string(key) + "`";
}

}  // namespace

// ---- Calendar ---------------------------------------------------------------------------------

// Each attendee's name and "||", in an error trap of its own, then the line's end.
constexpr std::string_view attendees_and_line_end =
    "try\n"
    "repeat with att in attendees of ev\n"
    "set out to out & (display name of att as text) & \"||\"\n"
    "end repeat\n"
    "end try\n"
    "set out to out & linefeed\n";

// Each calendar has its own error trap, so one that fails leaves the others' events; a failing
// attendee list leaves the event's line. Events come in Calendar's order.
const std::string& current_event_script() {
  // The horizon is 7200 seconds, two hours ahead. The filter tests for overlap with that span: a
  // meeting that began an hour ago and still runs counts, as does one starting in 90 minutes,
  // while one that has ended does not. Title and tab are written before the attendees, which is
  // why the line survives a failing attendee list.
  static const std::string script = std::string(
      "set nowDate to current date\n"
      "set horizon to nowDate + 7200\n"
      "set out to \"\"\n"
      "tell application \"Calendar\"\n"
      "repeat with cal in calendars\n"
      "try\n"
      "repeat with ev in (every event of cal whose start date is less than or equal to horizon "
      "and end date is greater than or equal to nowDate)\n"
      "set out to out & (summary of ev as text) & tab\n") +
      std::string(attendees_and_line_end) +
      "end repeat\n"
      "end try\n"
      "end repeat\n"
      "end tell\n"
      "return out";
  return script;
}

// Writes title, seconds until the start, date with time, and attendees, in the order
// parse_calendar_list_line expects. Only events that start between now and seven days ahead match,
// so a meeting already running is left out here. The seconds of each event are counted from the
// same nowDate, which makes them comparable across calendars.
const std::string& upcoming_events_script() {
  static const std::string script = std::string(
      "on run argv\n"
      "set nowDate to current date\n"
      "set horizon to nowDate + (60 * 60 * 24 * 7)\n"
      "set out to \"\"\n"
      "tell application \"Calendar\"\n"
      "repeat with cal in calendars\n"
      "try\n"
      "repeat with ev in (every event of cal whose start date is greater than or equal to nowDate "
      "and start date is less than or equal to horizon)\n"
      "set startDate to start date of ev\n"
      "set out to out & (summary of ev as text) & tab & ((startDate - nowDate) as integer as text) "
      "& tab & (short date string of startDate) & \" \" & (time string of startDate) & tab\n") +
      std::string(attendees_and_line_end) +
      "end repeat\n"
      "end try\n"
      "end repeat\n"
      "end tell\n"
      "return out\n"
      "end run";
  return script;
}

// "Review\tA||B||" gives the title "Review" with two participants. Blank lines before the first
// event are skipped, but a first line such as "\tA||" ends the search with no event, even if later
// lines hold one.
std::optional<CalendarEvent> parse_current_event(std::string_view output) {
  for (const std::string_view line : core::utf8::split_lines(output)) {
    if (core::utf8::trim(line).empty()) continue;
    // Only the first event counts: the first of the first calendar that has one. The line is
    // split before anything is trimmed, so that an empty title stays empty (and means no event)
    // instead of taking the attendees' text for one.
    const auto tab = line.find('\t');
    std::string title = trimmed(line.substr(0, tab));
    if (title.empty()) return std::nullopt;
    // A line without a tab is all title; the empty rest then gives no participants.
    const std::string_view rest = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    return CalendarEvent{std::move(title), participants_of(rest)};
  }
  return std::nullopt;
}

// "Sync\t600\tMon 10:00\tA||B||" gives 600 paired with the event "Sync", "Mon 10:00" and two
// participants. Title and a readable number are required; the later fields may be absent and then
// stay empty.
std::optional<std::pair<std::int64_t, UpcomingEvent>> parse_calendar_list_line(std::string_view line) {
  std::vector<std::string_view> fields;
  // Cuts off at most three fields, so together with the rest pushed below there are never more
  // than four.
  while (fields.size() < 3) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) break;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);  // the last field keeps any further tabs
  // The push above happens in every case, so fields[0] exists even for an empty line.
  std::string title = trimmed(fields[0]);
  if (title.empty() || fields.size() < 2) return std::nullopt;
  // Despite the parser's name, this number counts from the script's own current time, not from the
  // epoch. It serves as the sort key and is dropped before the events reach the page.
  const auto seconds = core::parse_epoch_seconds(fields[1]);
  if (!seconds) return std::nullopt;
  std::string when = fields.size() > 2 ? trimmed(fields[2]) : std::string();
  std::vector<std::string> participants = fields.size() > 3 ? participants_of(fields[3]) : std::vector<std::string>();
  return std::pair{*seconds, UpcomingEvent{std::move(title), std::move(when), std::move(participants)}};
}

// A line that cannot be read is skipped and the others are kept, unlike parse_current_event, which
// gives up at an empty title.
std::vector<UpcomingEvent> parse_upcoming_events(std::string_view output) {
  std::vector<std::pair<std::int64_t, UpcomingEvent>> events;
  for (const std::string_view line : core::utf8::split_lines(output)) {
    if (auto event = parse_calendar_list_line(line)) events.push_back(std::move(*event));
  }
  // Events that start together keep Calendar's order.
  std::ranges::stable_sort(events, {}, &std::pair<std::int64_t, UpcomingEvent>::first);
  std::vector<UpcomingEvent> soonest;
  // The cut comes after the sort because the script lists events calendar by calendar: cutting
  // first could drop an early meeting of a later calendar. Of 20 events, the 15 that start soonest
  // remain.
  for (auto& [seconds, event] : events) {
    if (soonest.size() == upcoming_limit) break;
    soonest.push_back(std::move(event));
  }
  return soonest;
}

// A script that failed and a calendar with nothing on look the same to the caller: both give no
// event.
std::optional<CalendarEvent> current_calendar_event(std::chrono::milliseconds limit) {
  const auto output = run_calendar_script(current_event_script(), limit);
  if (!output) return std::nullopt;
  return parse_current_event(*output);
}

std::vector<UpcomingEvent> upcoming_calendar_events(std::chrono::milliseconds limit) {
  const auto output = run_calendar_script(upcoming_events_script(), limit);
  if (!output) return {};
  return parse_upcoming_events(*output);
}

void start_meeting_for_event(core::AppHandle& app, const OpenWindow& open_window, const std::string& title,
                             const std::vector<std::string>& participants) {
  // Opening comes first so that there is a window for the event to reach.
  open_window(app);
  // A window made just now has no page listening yet; the bridge holds this event for the
  // page's first listener.
  app.emit_all(prefill_event, json{{"participants", participants}, {"title", title}});
}

// ---- engine runs ------------------------------------------------------------------------------

std::expected<MeetingPayload, std::string> decode_payload(const json& value) {
  // The required keys are checked ahead of the decoder, title before body before attachments, so
  // the first one absent decides the message: a payload with neither title nor body reports only
  // the title.
  if (auto missing = missing_key(value, "title", 0)) return std::unexpected(*missing);
  if (auto missing = missing_key(value, "body", 1)) return std::unexpected(*missing);
  // Only the object form has its attachments checked one by one here; a payload written as a list
  // goes on to the decoder after the two checks above.
  const auto attachments = value.is_object() ? value.find("attachments") : value.end();
  if (value.is_object() && attachments != value.end() && attachments->is_array()) {
    for (std::size_t i = 0; i < attachments->size(); ++i) {
      if (auto missing = missing_key((*attachments)[i], "slug", 0)) {
        // The index counts from 0: if the second attachment lacks its slug, the text is "missing
        // field `slug` at attachments[1]".
        return std::unexpected(*missing + " at attachments[" + std::to_string(i) + "]");
      }
    }
  }
  return core::codec::decode<MeetingPayload>(value);
}

std::string meeting_note_input(const MeetingPayload& payload) {
  // Starting from an explicit array matters when there are no attachments: a default json value
  // would be written as null instead of [].
  json attachments = json::array();
  for (const auto& attachment : payload.attachments) {
    attachments.push_back({{"name", attachment.name}, {"slug", attachment.slug}});
  }
  // The json object sorts its keys by itself, so the order of the pairs here does not affect the
  // text.
  const json note = {{"attachments", std::move(attachments)}, {"body", payload.body},
                     {"ended_at", payload.ended_at},         {"participants", payload.participants},
                     {"started_at", payload.started_at},     {"title", payload.title},
                     {"transcript", payload.transcript}};
  return core::to_json_text(note);
}

// Never fails: {"slug": "a", "chars": -3} gives the slug "a", 0 characters and two empty texts,
// and an answer that is no object gives an empty result.
AttachmentResult attachment_result(const json& answer) {
  const auto text = [&](std::string_view key) -> std::string {
    if (!answer.is_object()) return {};
    const auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::uint64_t chars = 0;
  if (answer.is_object()) {
    const auto it = answer.find("chars");
    // A signed number has to be checked before it is read as unsigned, as a negative one would
    // wrap round to a huge count. Fractions are not integers to the library, so 12.5 leaves the
    // count at 0.
    if (it != answer.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))) {
      chars = it->get<std::uint64_t>();
    }
  }
  return {text("slug"), text("name"), chars, text("method")};
}

// The environment is settled first, so a refusal returns before a launch is put together. The
// result is only a description of the process; the caller starts it with run_to_end.
std::expected<core::ProcessSpec, std::string> engine_for_file(const core::AppHandle& app,
                                                              const settings::Settings& settings,
                                                              const std::vector<std::string>& arguments,
                                                              const std::filesystem::path& file,
                                                              std::string_view gbrain) {
  const auto env = settings::env_for_file_targeted(settings, file, gbrain);
  if (!env) return std::unexpected(env.error());
  core::ProcessSpec launch = settings::engine_command(app);
  // Appended, not assigned: engine_command has already filled in the start of the command line.
  launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
  launch.stdin_stream = core::Stream::null;
  launch.stdout_stream = core::Stream::pipe;
  launch.stderr_stream = core::Stream::pipe;
  settings::apply_run_env(launch, *env);
  return launch;
}

// Sends the note over stdin and returns the slug from the engine's answer. The one settings copy
// loaded here serves the target, the environment and the run, so a change saved in between cannot
// mix two states.
std::expected<std::string, std::string> finalize_blocking(const core::AppHandle& app,
                                                          const MeetingPayload& payload,
                                                          std::string_view gbrain) {
  const settings::Settings settings = settings::load();
  const auto target = settings::change_target(settings, gbrain);
  if (!target) return std::unexpected(target.error());
  auto env = settings::env_for_gbrain(settings, *target);
  if (!env) return std::unexpected(env.error());
  // The default profile is optional: if its id matches none, the run goes ahead without the
  // profile's variables. They have to join env before apply_run_env passes it to the launch.
  if (const auto* profile = settings::llm_profile_by_id(settings, settings.default_profile)) {
    settings::append_profile_env(env->pairs, *profile);
  }
  core::ProcessSpec launch = settings::engine_command(app);
  launch.argv.push_back("--push-meeting");
  settings::apply_run_env(launch, *env);
  const auto run = brain::run_to_end(std::move(launch), settings, meeting_note_input(payload), start_failure_prefix);
  if (!run) return std::unexpected(run.error());
  const auto answer = brain::judge_stdin_run(*run);
  if (!answer) return std::unexpected(answer.error());
  // A successful run whose answer has no text under "slug" still counts as success and gives an
  // empty string, so callers cannot take the slug for granted.
  const auto slug = answer->is_object() ? answer->find("slug") : answer->end();
  return answer->is_object() && slug != answer->end() && slug->is_string() ? slug->get<std::string>()
                                                                           : std::string();
}

// The path is used twice, as the engine's argument and as the file the environment is made for.
// The target is resolved first, so an unknown knowledge base is refused before the engine starts.
std::expected<AttachmentResult, std::string> push_attachment_blocking(const core::AppHandle& app,
                                                                     const std::string& path,
                                                                     std::string_view gbrain) {
  const settings::Settings settings = settings::load();
  const auto target = settings::change_target(settings, gbrain);
  if (!target) return std::unexpected(target.error());
  // The path goes on unchecked: the engine says what it cannot read.
  auto launch = engine_for_file(app, settings, {"--push-file", path, "--source-type", "meeting-attachment"}, path,
                                *target);
  if (!launch) return std::unexpected(launch.error());
  // Nothing is written to the child: engine_for_file has tied its stdin to the null device.
  const auto run = brain::run_to_end(std::move(*launch), settings, std::nullopt, start_failure_prefix);
  if (!run) return std::unexpected(run.error());
  const auto answer = brain::judge_stdin_run(*run);
  if (!answer) return std::unexpected(answer.error());
  return attachment_result(*answer);
}

std::expected<std::string, std::string> analyze_blocking(const core::AppHandle& app,
                                                         std::span<const std::uint8_t> bytes) {
  // The image goes to the engine as it came, whatever its format; the file is gone again once
  // the engine has answered, whatever the outcome.
  auto image = core::create_temp_file(
      "parloom-paste-", ".png",
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Without the file there is nothing for the engine to open, so the run ends here.
  if (!image) return std::unexpected("Bild konnte nicht zwischengespeichert werden: " + image.error());
  const settings::Settings settings = settings::load();
  // The file lives as long as image does, so image has to stay in scope until run_to_end has
  // returned.
  const std::string image_path = image->path().string();
  // The caller names no knowledge base for an image, so the default one from the settings decides
  // the environment.
  auto launch = engine_for_file(app, settings, {"--analyze-image", image_path, "--meeting-context"}, image->path(),
                                settings.default_gbrain);
  if (!launch) return std::unexpected(launch.error());
  const auto run = brain::run_to_end(std::move(*launch), settings, std::nullopt, start_failure_prefix);
  if (!run) return std::unexpected(run.error());
  // The answer here is plain text, not JSON, so the exit status decides between success and
  // failure, and the message is drawn from stderr.
  if (!run->status.success()) return std::unexpected(engine_error(run->err));
  // Trailing white space goes; leading white space is the engine's own.
  const std::string text = core::utf8::lossy(run->out);
  const std::string_view kept = core::utf8::trim(text);
  // kept is a view into text, so the pointer difference is the length of the leading white space:
  // for "  ab \n" it is 2, plus the 2 bytes kept, and the first 4 bytes "  ab" are returned.
  // Output of nothing but white space is answered separately, with an empty string.
  return kept.empty() ? std::string() : text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

// The opener is copied into the handler that needs it, so the table does not depend on the
// caller's object staying alive.
std::vector<core::ipc::Command> commands(OpenWindow open_window) {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  using core::ipc::Value;
  // Calendar queries and engine runs wait for their children, so they run on workers; the
  // image's byte list, which can be megabytes of text, is read there too.
  return {
      {"current_calendar_event", Mode::async, false,
       [](const Args&, Context&) -> Answer {
         // The query already turns its expected failures into no event; the catch gives a thrown
         // exception the same null, so the page has one case to handle.
         try {
           const auto event = current_calendar_event();
           return event ? core::codec::encode(*event) : Value(nullptr);
         } catch (const std::exception&) {
           return Value(nullptr);
         }
       }},
      {"upcoming_calendar_events", Mode::async, false,
       [](const Args&, Context&) -> Answer {
         // As above, but the fallback is an empty list, the same shape as a normal answer.
         try {
           return core::codec::encode(upcoming_calendar_events());
         } catch (const std::exception&) {
           return Value::array();
         }
       }},
      {"start_meeting_for_event", Mode::sync, false,
       [open_window](const Args& args, Context& c) -> Answer {
         // start_meeting_for_event belongs on the UI thread, so this is the one command that does
         // not go to a worker. Both arguments are read before the window opens.
         const auto title = args.required<std::string>("title");
         const auto participants = args.required<std::vector<std::string>>("participants");
         start_meeting_for_event(c.app, open_window, title, participants);
         return nullptr;
       }},
      {"finalize_meeting", Mode::async, false,
       [](const Args& args, Context& c) -> Answer {
         const auto payload = args.required_decoded<MeetingPayload>("payload", decode_payload);
         // The argument called "profile" carries the knowledge base and is passed on as gbrain; it
         // has nothing to do with the default_profile in the settings. When absent it becomes "",
         // which stands for the default knowledge base.
         const auto profile = args.optional<std::string>("profile").value_or("");
         return core::ipc::guarded("Abschluss-Task fehlgeschlagen: ",
                        [&] { return core::ipc::answer_from(finalize_blocking(c.app, payload, profile)); });
       }},
      {"push_meeting_attachment", Mode::async, false,
       [](const Args& args, Context& c) -> Answer {
         const auto path = args.required<std::string>("path");
         const auto profile = args.optional<std::string>("profile").value_or("");
         return core::ipc::guarded("Push-Task fehlgeschlagen: ", [&]() -> Answer {
           const auto result = push_attachment_blocking(c.app, path, profile);
           // The result is a record, so success has to be encoded by hand, while the error text is
           // passed through unchanged.
           if (!result) return std::unexpected(result.error());
           return core::codec::encode(*result);
         });
       }},
      {"analyze_clipboard_image", Mode::async, false,
       [](const Args& args, Context& c) -> Answer {
         const auto bytes = args.required<std::vector<std::uint8_t>>("bytes");
         // Refused before a temporary file is written or the engine started.
         if (bytes.empty()) return std::unexpected(std::string("Leeres Bild in der Zwischenablage"));
         return core::ipc::guarded("Analyse-Task fehlgeschlagen: ",
                        [&] { return core::ipc::answer_from(analyze_blocking(c.app, bytes)); });
       }},
  };
}

}  // namespace parloom::meeting
