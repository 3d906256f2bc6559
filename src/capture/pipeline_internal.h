// What the capture-session and retry halves of the pipeline share; not for other modules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/pipeline.h"
#include "settings/settings.h"

namespace parloom::pipeline {

inline constexpr std::string_view engine_event = "engine-event";

// {"aborted": true, "event": "session_done", "session": id}
json aborted_end_event(std::uint64_t session);

// "python3 konnte nicht gestartet werden: " and the system's text.
std::string start_failure_text(const core::SpawnError& error);

// Puts a started engine child into `pipeline` under `session` and starts its reader thread. When
// the child has no stdout or the thread cannot start, the child is ended and reaped and the
// error text comes back.
std::expected<void, std::string> start_reader(core::AppHandle& app,
                                              const std::shared_ptr<Pipeline>& pipeline,
                                              std::uint64_t session, core::ChildProcess child,
                                              TranscriptMap transcripts, std::string target,
                                              std::optional<Replacing> replacing,
                                              std::function<void()> before_end);

// Writes a memo's transcript as "{the memo's stem}.txt" into a new private folder
// "parloom-memo-XXXXXX" of the temporary directory; its path, or the error text.
std::expected<std::string, std::string> write_transcript(const std::string& memo, const std::string& transcript);

// Deletes the transcripts, and each one's folder once it is empty.
void delete_transcripts(const TranscriptMap& transcripts);

}  // namespace parloom::pipeline
