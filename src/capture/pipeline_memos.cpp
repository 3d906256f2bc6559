// Voice memos go to the engine as transcripts, made before the session starts.
#include <filesystem>

#include "capture/pipeline.h"
#include "capture/pipeline_internal.h"
#include "core/files.h"
#include "core/temp_dir.h"
#include "core/utf8.h"
#include "settings/settings.h"

namespace parloom::pipeline {
namespace {

namespace fs = std::filesystem;

}  // namespace

// A private folder of its own per memo, so two memos of one name do not meet.
std::expected<std::string, std::string> write_transcript(const std::string& memo, const std::string& transcript) {
  const auto folder = core::create_private_dir(core::temp_dir(), "parloom-memo-");
  if (!folder) return std::unexpected("Zwischenspeicher fehlgeschlagen: " + folder.error());
  // "/a/Standup.m4a" gives "Standup.txt": the transcript keeps the memo's name, only the ending
  // changes.
  std::string stem = fs::path(memo).stem().string();
  if (stem.empty()) stem = "Sprachmemo";
  const auto path = *folder / (stem + ".txt");
  if (auto written = core::write_file_atomically(path, transcript, 0600); !written) {
    std::error_code ec;
    // Not recursive: the folder goes only if the failed write left nothing in it. Its own error is
    // dropped, so the caller gets the write's.
    fs::remove(*folder, ec);
    return std::unexpected("Zwischenspeicher fehlgeschlagen: " + written.error());
  }
  return path.string();
}

// Judged by the ending alone, in any ASCII case: "Note.M4A" counts, and the file is not opened.
bool is_voice_memo(std::string_view path) {
  const std::string lower = core::utf8::ascii_lower(path);
  return lower.ends_with(".m4a") || lower.ends_with(".mp3") || lower.ends_with(".wav");
}

// One failed memo does not stop the others. The transcripts written here stay on disk until
// delete_transcripts gets the returned map.
SessionFiles transcribe_memos(const MemoTranscriber& transcribe, const std::vector<std::string>& files) {
  SessionFiles prepared;
  std::optional<std::string> language;
  for (const auto& file : files) {
    if (!is_voice_memo(file)) {
      prepared.paths.push_back(file);
      continue;
    }
    // Read at the first memo only, so that all memos of a call share one language.
    if (!language) language = settings::load_without_probe().language;
    auto transcript = transcribe(file, *language);
    // A failed transcription and a failed write both end up as the error in `path`.
    auto path = transcript ? write_transcript(file, *transcript) : std::unexpected(transcript.error());
    if (!path) {
      prepared.failed_memos.push_back({.path = file, .reason = path.error()});
      continue;
    }
    prepared.paths.push_back(*path);
    // Keyed by the exact path handed to the engine: the session's reader looks up the engine's
    // events by it to name the memo again.
    prepared.transcripts.emplace(*path, file);
  }
  return prepared;
}

}  // namespace parloom::pipeline
