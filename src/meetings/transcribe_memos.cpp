// Voice memos as text: converted to 16 kHz mono WAV, cut into pieces and sent to the local
// transcription server one piece after the other.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/process.h"
#include "core/temp_dir.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "meetings/transcribe.h"

namespace parloom::transcribe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Goes from the highest byte down, so the bytes 80 3E 00 00 give 0x3E80, that is 16000. The caller
// makes sure that `width` bytes, at most 4, lie within `bytes`.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int b = width - 1; b >= 0; --b) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(b)]);
  }
  return value;
}

// The memo as 16 kHz mono 16-bit WAV, read whole; the conversion file is gone afterwards.
std::expected<std::string, std::string> converted(const std::string& memo) {
  auto output = core::create_temp_file("parloom-memo-conv-", ".wav", "");
  if (!output) return std::unexpected("Zwischenspeicher fehlgeschlagen: " + output.error());
  // LEI16@16000 with one channel is exactly the format that memo_pcm insists on and that
  // wav_base64 writes into its headers; the three have to change together. Both output streams are
  // discarded, so a failed conversion gets a general text.
  const auto result = core::run({.argv = {core::tool_path("/usr/bin/afconvert"), "-f", "WAVE", "-d", "LEI16@16000",
                                          "-c", "1", memo, output->path().string()},
                                 .stdout_stream = core::Stream::null,
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::conversion});
  if (!result) {
    return std::unexpected("afconvert konnte nicht gestartet werden: " +
                           std::string(std::strerror(result.error().error_number)));
  }
  std::error_code ec;
  // The file was made empty beforehand, so an empty one is a conversion that wrote nothing.
  if (!result->success() || !fs::is_regular_file(output->path(), ec) || fs::file_size(output->path(), ec) == 0) {
    return std::unexpected(std::string("Audiodatei konnte nicht gelesen werden (nicht unterstuetztes Format?)"));
  }
  std::string wav;
  // A memo of some hours is longer than the bound for files of others; a WAV file's own sizes
  // are 32-bit numbers, so none is larger than this.
  constexpr std::size_t largest_wav = (std::size_t{1} << 32) + 8;
  if (core::read_file(output->path(), wav, largest_wav) != core::ReadOutcome::ok) {
    return std::unexpected("WAV konnte nicht gelesen werden: " + std::string(std::strerror(errno)));
  }
  return wav;
}


}  // namespace

// Walks the RIFF chunks instead of assuming a 44-byte header, since a converter may put other
// chunks before the samples.
std::expected<std::string, std::string> memo_pcm(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") {
    return std::unexpected(std::string("keine gueltige WAV-Datei"));
  }
  // Tells a file without a data chunk from one whose data chunk is empty; the two get different
  // errors.
  std::optional<std::string_view> data;
  std::uint32_t channels = 0, rate = 0, bits = 0;
  // The subtraction is unsigned and relies on `at` never passing the end, which the check at the
  // loop's foot ensures.
  for (std::size_t at = 12; wav.size() - at >= 8;) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint64_t size = little_endian(wav, at + 4, 4);
    // Compared with what is left, so a chunk that claims more than the file holds ends the walk
    // before anything is read from it.
    if (size > wav.size() - at - 8) break;
    const std::string_view body = wav.substr(at + 8, size);
    // The sample width sits in bytes 14 and 15, so a shorter block could not be read.
    if (id == "fmt " && size >= 16) {
      channels = little_endian(body, 2, 2);
      rate = little_endian(body, 4, 4);
      bits = little_endian(body, 14, 2);
    } else if (id == "data") {
      data = body;
    }
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14. If the file
    // leaves out the last pad byte, `at` lands one past the end and the walk stops.
    at += 8 + size + (size & 1);
    if (at > wav.size()) break;
  }
  if (!data) return std::unexpected(std::string("keine PCM-Daten in der WAV-Datei gefunden"));
  // The three values start at 0, so a file without a usable format block fails here as well.
  if (rate != 16000 || channels != 1 || bits != 16) {
    return std::unexpected(std::string("unerwartetes Audioformat nach der Konvertierung"));
  }
  // chunk_pcm needs a size above 0, so an empty recording has to end here.
  if (data->empty()) return std::unexpected(std::string("Kein Sprachinhalt im Audio erkannt"));
  return std::string(*data);
}

// Unlike chunk_request, this puts a system message before the audio, to keep the model from
// answering or summing up what it hears, and allows a longer answer.
json memo_request(std::string_view wav_b64, std::string_view language) {
  const bool en = is_english(language);
  const std::string_view system =
      en ? "You are a pure transcription tool, not an assistant. Return ONLY the verbatim spoken text -- no summary, "
           "no comments, no interpretation, no reaction to the content. Repeat exactly what is said, word for word."
         : "Du bist ein reines Transkriptionswerkzeug, kein Assistent. Gib NUR den woertlich gesprochenen Text zurueck "
           "-- keine Zusammenfassung, keine Kommentare, keine Interpretation, keine Reaktion auf den Inhalt. "
           "Wiederhole exakt was gesagt wird, Wort fuer Wort.";
  const std::string_view instruction = en ? "Transcribe this audio verbatim." : "Transkribiere dieses Audio wörtlich.";
  return {{"max_tokens", 1024},
          {"messages", json::array({{{"content", system}, {"role", "system"}},
                                    {{"content", audio_content(wav_b64, instruction)}, {"role", "user"}}})},
          {"temperature", 0.0}};
}

std::expected<std::string, std::string> transcribe_memo(TranscribeServer& server, const std::string& memo,
                                                       std::string_view language) {
  auto wav = converted(memo);
  if (!wav) return std::unexpected(wav.error());
  auto pcm = memo_pcm(*wav);
  if (!pcm) return std::unexpected(pcm.error());
  std::string transcript;
  for (const auto& [begin, end] : chunk_pcm(pcm->size())) {
    // The view cuts the piece without copying it; wav_base64 gives each piece a header of its own,
    // so the server gets a complete file every time.
    const std::string piece = wav_base64(std::string_view(*pcm).substr(begin, end - begin));
    auto text = transcribe_body(server, memo_request(piece, language));
    // One failed piece fails the whole memo, and the text gathered so far is dropped.
    if (!text) return std::unexpected(text.error());
    // A silent piece adds no blank: "a", "" and "b" become "a b".
    if (text->empty()) continue;
    if (!transcript.empty()) transcript += ' ';
    transcript += *text;
  }
  if (transcript.empty()) return std::unexpected(std::string("Kein Sprachinhalt im Audio erkannt"));
  return transcript;
}

}  // namespace parloom::transcribe
