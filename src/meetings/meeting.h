// The meeting companion's backend: what the Calendar says about the meeting happening now and
// the coming week, opening the meeting window for a chosen event, and the three engine runs of a
// meeting (the finished meeting note, an attachment pushed on its own, a pasted image described).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/record_codec.h"
#include "core/time_limits.h"
#include "knowledge/brain.h"
#include "settings/settings.h"

namespace parloom::meeting {

// ---- Calendar ---------------------------------------------------------------------------------

// The event happening now or within two hours. Written in this order.
struct CalendarEvent {
  std::string title;
  std::vector<std::string> participants;
};

// One event of the coming seven days. Written in this order.
struct UpcomingEvent {
  std::string title;
  std::string when;  // Calendar's short date string, a blank, its time string
  std::vector<std::string> participants;
};

inline constexpr std::size_t upcoming_limit = 15;
inline constexpr std::string_view prefill_event = "meeting-prefill";

// The two AppleScript texts; their output is one event per line, fields split by tabs, each
// attendee followed by "||".
const std::string& current_event_script();
const std::string& upcoming_events_script();

// The readings of the scripts' output.
std::optional<CalendarEvent> parse_current_event(std::string_view output);
std::optional<std::pair<std::int64_t, UpcomingEvent>> parse_calendar_list_line(std::string_view line);
std::vector<UpcomingEvent> parse_upcoming_events(std::string_view output);

// Any failure (no osascript, no permission, a script error, the time limit) is no event or an
// empty list; Calendar access never fails loudly.
std::optional<CalendarEvent> current_calendar_event(
    std::chrono::milliseconds limit = core::limits::calendar_now);
std::vector<UpcomingEvent> upcoming_calendar_events(
    std::chrono::milliseconds limit = core::limits::calendar_week);

// Opens the meeting window, builds it when it is missing (the application's opener, which knows
// its windows).
using OpenWindow = std::function<void(core::AppHandle&)>;

// Opens (or shows) the meeting window with `open_window` and sends every window
// "meeting-prefill". A page that is still loading gets the event once it listens. On the UI
// thread.
void start_meeting_for_event(core::AppHandle& app, const OpenWindow& open_window, const std::string& title,
                             const std::vector<std::string>& participants);

// ---- engine runs ------------------------------------------------------------------------------

// An attachment that was pushed already.
struct MeetingAttachment {
  std::string slug;
  std::string name;
};

// The finished meeting as the page sends it; the times are passed on as they come.
struct MeetingPayload {
  std::string title;
  std::string body;
  std::string transcript;
  std::vector<MeetingAttachment> attachments;
  std::vector<std::string> participants;
  std::string started_at;
  std::string ended_at;
};

// What an attachment push answers. Written in this order.
struct AttachmentResult {
  std::string slug;
  std::string name;
  std::uint64_t chars = 0;
  std::string method;
};

// Reads the page's payload: "title" and "body" required (as "slug" of each attachment), every
// present key of its own type, unknown keys ignored. The reason when it is not one.
std::expected<MeetingPayload, std::string> decode_payload(const nlohmann::json& value);

// The meeting note as the engine reads it on stdin: compact JSON, keys sorted, all seven always
// there, no line break after it.
std::string meeting_note_input(const MeetingPayload& payload);

// The engine's answer to an attachment push; a member of another type reads as empty or 0.
AttachmentResult attachment_result(const nlohmann::json& answer);

// The error text of a failed engine run, from its stderr.
using brain::engine_error;

// An engine run about one file: the engine command with the script, then `arguments`, stdin from
// the null device, both outputs captured, and the file-targeted environment for `file` in the
// knowledge base `gbrain`; the environment's refusal when the run must not start.
std::expected<core::ProcessSpec, std::string> engine_for_file(const core::AppHandle& app,
                                                              const settings::Settings& settings,
                                                              const std::vector<std::string>& arguments,
                                                              const std::filesystem::path& file,
                                                              std::string_view gbrain);

// The works of the three commands; each waits for its engine. The note and the attachments go to
// the meeting's knowledge base `gbrain` ("" for the default one), which must still be configured.
std::expected<std::string, std::string> finalize_blocking(const core::AppHandle& app,
                                                          const MeetingPayload& payload,
                                                          std::string_view gbrain);
std::expected<AttachmentResult, std::string> push_attachment_blocking(const core::AppHandle& app,
                                                                     const std::string& path,
                                                                     std::string_view gbrain);
std::expected<std::string, std::string> analyze_blocking(const core::AppHandle& app,
                                                         std::span<const std::uint8_t> bytes);

// current_calendar_event, upcoming_calendar_events, start_meeting_for_event, finalize_meeting,
// push_meeting_attachment, analyze_clipboard_image; the meeting window opened by `open_window`.
std::vector<core::ipc::Command> commands(OpenWindow open_window);

}  // namespace parloom::meeting

namespace parloom::core::codec {

template <>
struct RecordFields<meeting::CalendarEvent> {
  static constexpr std::string_view name = "CalendarEvent";
  static constexpr auto fields = std::tuple{
      field("title", &meeting::CalendarEvent::title),
      field("participants", &meeting::CalendarEvent::participants),
  };
};

template <>
struct RecordFields<meeting::UpcomingEvent> {
  static constexpr std::string_view name = "UpcomingEvent";
  static constexpr auto fields = std::tuple{
      field("title", &meeting::UpcomingEvent::title),
      field("when", &meeting::UpcomingEvent::when),
      field("participants", &meeting::UpcomingEvent::participants),
  };
};

template <>
struct RecordFields<meeting::MeetingAttachment> {
  static constexpr std::string_view name = "MeetingAttachment";
  static constexpr auto fields = std::tuple{
      field("slug", &meeting::MeetingAttachment::slug),
      field("name", &meeting::MeetingAttachment::name),
  };
};

template <>
struct RecordFields<meeting::MeetingPayload> {
  static constexpr std::string_view name = "MeetingPayload";
  static constexpr auto fields = std::tuple{
      field("title", &meeting::MeetingPayload::title),
      field("body", &meeting::MeetingPayload::body),
      field("transcript", &meeting::MeetingPayload::transcript),
      field("attachments", &meeting::MeetingPayload::attachments),
      field("participants", &meeting::MeetingPayload::participants),
      field("started_at", &meeting::MeetingPayload::started_at),
      field("ended_at", &meeting::MeetingPayload::ended_at),
  };
};

template <>
struct RecordFields<meeting::AttachmentResult> {
  static constexpr std::string_view name = "AttachmentResult";
  static constexpr auto fields = std::tuple{
      field("slug", &meeting::AttachmentResult::slug),
      field("name", &meeting::AttachmentResult::name),
      field("chars", &meeting::AttachmentResult::chars),
      field("method", &meeting::AttachmentResult::method),
  };
};

}  // namespace parloom::core::codec
