/*
 * Runs a llama-server child on one loopback port and turns base64 WAV audio into text through its
 * chat-completions endpoint. A request passes through transcribe_body: the server is started if
 * needed, the port's owner is checked, curl posts the body, and extract_text reduces the answer to
 * plain text or an error. Install, start and stop share one TranscribeServer with its slot, its
 * closed flag and its install mutex. Failures come back as texts in std::expected, which the IPC
 * commands at the end pass on.
 */
#include "meetings/transcribe.h"

#include <cstring>

#include "core/files.h"
#include "core/json_text.h"
#include "core/process.h"
#include "core/process_identity.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/model_ports.h"
#include "settings/settings.h"

namespace parloom::transcribe {
namespace {

using nlohmann::json;

// Used both for output that is no JSON and for JSON that holds neither a text content nor an error
// message.
constexpr std::string_view unexpected_answer = "unerwartete Antwort des Transkriptions-Servers";

std::string chat_url() { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"; }

// Blanks around the stored value do not matter, but its case does: " bundled " counts, "Bundled"
// does not.
bool bundled_selected(const settings::Settings& current) {
  return core::utf8::trim(current.synthesis_provider) == "bundled";
}

bool files_present() {
  return core::is_file(llama::server_bin()) && core::is_file(llama::model_path(model_file)) &&
         core::is_file(llama::model_path(projector_file));
}

// Any transcription server of an earlier run, matched by the model path as it stands: the path
// holds nothing but dots that a pattern would read otherwise, and a dot matches itself too.
void end_stray_servers() { core::end_processes_matching("llama-server -m " + llama::model_path(model_file).string()); }

llama::ServerLaunch launch() {
  const auto model = llama::model_path(model_file);
  const auto projector = llama::model_path(projector_file);
  // "-m" and the model path have to stay the first arguments, since end_stray_servers looks for
  // the program name followed directly by them. Host and port have to agree with chat_url.
  return {.port = port,
          .arguments = {"-m", model.string(), "--mmproj", projector.string(), "--host", "127.0.0.1", "--port",
                        std::to_string(port), "-c", "8192", "-ngl", "99", "--no-webui", "--jinja"},
          .models = {model, projector},
          .missing_text = "Transkriptions-Modell nicht vorhanden",
          .timeout_text = "Transkriptions-Server nicht bereit (Timeout)",
          .end_strays = end_stray_servers,
          .stop_on_timeout = true};
}

// Removes one pair of `open`/`close` around `text` when it is at least `minimum` bytes long, and
// trims what is left.
std::string_view unwrap(std::string_view text, std::string_view open, std::string_view close, std::size_t minimum) {
  // The second size test keeps the two marks from overlapping: a lone quote character both starts
  // and ends with the mark, and without the test the length given to substr would wrap below zero.
  if (text.size() < minimum || text.size() < open.size() + close.size()) return text;
  if (!text.starts_with(open) || !text.ends_with(close)) return text;
  return core::utf8::trim(text.substr(open.size(), text.size() - open.size() - close.size()));
}

// A chunk's failed worker is named as such; the install and the start answer with the failure's
// own text.
constexpr std::string_view chunk_task_failed = "Transkriptions-Task fehlgeschlagen: ";

}  // namespace

TranscribeStatus status() {
  return {.binary = core::is_file(llama::server_bin()),
          .model = core::is_file(llama::model_path(model_file)) &&
                   core::is_file(llama::model_path(projector_file)),
          .running = llama::answers_as_ours(port)};
}

std::expected<void, std::string> install_transcription(core::AppHandle& app, TranscribeServer& server) {
  // Held through all downloads, so a second caller waits here until the first is through and then
  // runs the same steps itself.
  std::lock_guard one_install(server.install);
  // The program comes first, so a failure here ends the install before gigabytes of models are
  // fetched.
  if (auto binary = llama::ensure_binary(app, progress_event); !binary) return binary;
  const llama::ModelDownload models[] = {
      {model_file, model_url_path, "model", "Sprachmodell wird geladen (~2,5 GB)"},
      {projector_file, projector_url_path, "mmproj", "Audio-Encoder wird geladen (~0,7 GB)"},
  };
  return llama::download_missing(app, progress_event, models);
}

// Each transcription request comes through here too, with the default limit, so the first one
// after a stop may wait for the model to load.
std::expected<void, std::string> start_blocking(TranscribeServer& server, std::chrono::seconds health_limit) {
  return llama::start_in_slot(server.slot, launch(), server.closed, health_limit);
}

void stop(TranscribeServer& server) { llama::stop_slot(server.slot, port); }

void stop_for_exit(TranscribeServer& server) {
  // Set before the stop: in the other order a start could slip in between and leave a server
  // behind after the exit.
  server.closed = true;
  stop(server);
}

// Only this route asks the settings; stop and stop_for_exit end the server whatever is chosen
// there.
void stop_transcription(TranscribeServer& server) {
  if (bundled_selected(settings::load_without_probe())) return;
  stop(server);
}

void spawn_if_active(const std::shared_ptr<TranscribeServer>& server,
                     const std::function<void(std::function<void()>)>& background) {
  if (!bundled_selected(settings::load_without_probe()) || !files_present()) return;
  // The task holds its own shared_ptr, so the server state outlives the caller until the start is
  // through. A failed start is only logged, as nobody waits for its result.
  background([server] { llama::log_failed_start("transcription server", start_blocking(*server)); });
}

// "en" and "en-US" count as English; "EN", an empty string and any other code fall to German in
// the callers.
bool is_english(std::string_view language) { return language.starts_with("en"); }

std::string_view instruction_for(std::string_view language) {
  return is_english(language) ? "Transcribe this audio." : "Transkribiere dieses Audio.";
}

// The audio part carries the bare base64 with its format beside it, not a data URL.
json audio_content(std::string_view wav_b64, std::string_view instruction) {
  const json audio = {{"input_audio", {{"data", wav_b64}, {"format", "wav"}}}, {"type", "input_audio"}};
  const json text = {{"text", instruction}, {"type", "text"}};
  return json::array({audio, text});
}

// max_tokens caps how long the answer for one chunk can get. Temperature 0 takes the likeliest
// token each time instead of drawing at random.
json chunk_request(std::string_view wav_b64, std::string_view language) {
  const json content = audio_content(wav_b64, instruction_for(language));
  return {{"max_tokens", 768},
          {"messages", json::array({{{"content", content}, {"role", "user"}}})},
          {"temperature", 0.0}};
}

std::expected<json, std::string> post_chat_completion(const json& body) {
  // The body holds the user's audio: a private file of its own, gone once curl has read it.
  auto file = core::create_temp_file("parloom-transcribe-", ".json", core::to_json_text(body));
  if (!file) return std::unexpected("Audio-Zwischenspeicher fehlgeschlagen: " + file.error());
  // The "@" makes curl read the body from the file: base64 audio could exceed the length allowed
  // for arguments and would show in the process list. `file` has to live until curl has ended,
  // because the name is all that curl gets.
  const auto result = core::run({.argv = {core::tool_path("curl"), "-s", "--max-time", "180", "-X", "POST", "-H",
                                          "Content-Type: application/json", "--data-binary",
                                          "@" + file->path().string(), chat_url()}},
                                {.time_limit = core::limits::transcription_request});
  if (!result) return std::unexpected("curl fehlgeschlagen: " + std::string(std::strerror(result.error().error_number)));
  // curl runs without --fail, so an HTTP error status still counts as success here. The server's
  // JSON error body then reaches extract_text, which reports its message.
  if (!result->success()) return std::unexpected(std::string("Transkriptions-Server nicht erreichbar"));
  auto answer = core::parse_json_text(core::utf8::trim(core::utf8::lossy(result->out)));
  if (!answer) return std::unexpected(std::string(unexpected_answer));
  return std::move(*answer);
}

std::expected<std::string, std::string> extract_text(const json& answer) {
  // Stays null when a step of choices[0].message.content is absent or of another type, so an odd
  // answer ends in an error text instead of an exception. It points into `answer` and owns
  // nothing.
  const json* content = nullptr;
  if (answer.is_object()) {
    const auto choices = answer.find("choices");
    if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      const auto message = (*choices)[0].find("message");
      if (message != (*choices)[0].end() && message->is_object()) {
        const auto found = message->find("content");
        if (found != message->end()) content = &*found;
      }
    }
  }
  if (content != nullptr && content->is_string()) {
    std::string_view text = core::utf8::trim(content->get_ref<const std::string&>());
    // Each kind of quote is taken off at most once, in this order. "'Hallo'" in double quotes
    // around single ones loses both pairs; with single quotes outside, the inner double ones stay,
    // since their turn has passed.
    text = unwrap(text, "\"", "\"", 2);
    if (text.size() >= 2) text = unwrap(text, "\u201E", "\u201C", 3);
    text = unwrap(text, "'", "'", 2);
    const std::string lower = core::utf8::ascii_lower(text);
    // Models write such a placeholder for silence. "(Stille)" in double quotes is unwrapped,
    // lowered to "(stille)" and becomes an empty success, not an error. The lowered copy serves
    // the comparison alone.
    if (lower == "(leer)" || lower == "(empty)" || lower == "(stille)" || lower == "(silence)") return std::string();
    return std::string(text);
  }
  // Looked at only when there is no text content, so a transcript wins over an error in the same
  // answer.
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return std::unexpected("Transkription fehlgeschlagen: " + message->get<std::string>());
      }
    }
  }
  return std::unexpected(std::string(unexpected_answer));
}

std::vector<std::pair<std::size_t, std::size_t>> chunk_pcm(std::size_t size) {
  // 20 s times 16000 samples times 2 bytes; the shortest tail is 5 s by the same sum. Both are
  // even, so no cut falls inside a sample.
  constexpr std::size_t piece = 640000;
  constexpr std::size_t shortest_tail = 160000;
  if (size <= piece) return {{0, size}};
  std::vector<std::size_t> bounds;
  for (std::size_t at = 0; at < size; at += piece) bounds.push_back(at);
  // With 1400000 bytes the starts are 0, 640000 and 1280000. The tail of 120000 is too short, so
  // its start is dropped and the ranges are [0, 640000) and [640000, 1400000). A tail of exactly
  // 160000 stays on its own. Start 0 is never dropped, because sizes up to one piece have returned
  // above.
  if (size - bounds.back() < shortest_tail) bounds.pop_back();
  bounds.push_back(size);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) ranges.emplace_back(bounds[i], bounds[i + 1]);
  return ranges;
}

std::string wav_base64(std::string_view pcm) {
  std::string wav;
  wav.reserve(44 + pcm.size());
  // Writes the lowest byte first, as WAV wants it, whatever the machine's own byte order.
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) wav += static_cast<char>((value >> (8 * b)) & 0xff);
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  wav += "RIFF";
  // The RIFF size counts what follows this field: the 44 header bytes less the first 8, plus the
  // samples.
  put(size + 36, 4);
  wav += "WAVEfmt ";
  // The format block has 16 bytes: PCM, one channel, 16000 samples and 32000 bytes per second, 2
  // bytes per sample frame, 16 bits. Rate, channels and bits must change together with the two
  // derived values.
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  wav += "data";
  put(size, 4);
  wav += pcm;

  // Not libsodium's encoder: it works in constant time, which audio does not need, and takes twice
  // as long for the megabyte of a piece.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Without the unsigned cast a byte from 0x80 up could become negative and set all higher bits of
  // the group.
  const auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(wav[i]); };
  std::string out;
  // Rounds up to whole groups of three: a 640000-byte piece makes 640044 bytes of WAV and 853392
  // characters.
  out.reserve((wav.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < wav.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (const int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". A lone 0x4D becomes
  // 0x4D0000, whose top six-bit groups are 19 and 16, hence "TQ==".
  if (i < wav.size()) {
    const bool two = i + 1 < wav.size();
    const std::uint32_t v = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += two ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The order matters: the port's owner can be judged only after the start, and has to be known
// before the body leaves.
std::expected<std::string, std::string> transcribe_body(TranscribeServer& server, const json& body) {
  if (auto ready = start_blocking(server); !ready) return std::unexpected(ready.error());
  // The audio goes only to the server whose socket listens on the port.
  if (model_ports::use_of(port) != model_ports::Use::ours) return std::unexpected(model_ports::taken_text(port));
  auto answer = post_chat_completion(body);
  if (!answer) return std::unexpected(answer.error());
  return extract_text(*answer);
}

std::expected<std::string, std::string> transcribe_chunk(TranscribeServer& server, std::string_view wav_b64,
                                                         std::string_view language) {
  return transcribe_body(server, chunk_request(wav_b64, language));
}

// Each handler that needs the server captures its own shared_ptr, so the state lives as long as
// the commands do.
std::vector<core::ipc::Command> commands(std::shared_ptr<TranscribeServer> server) {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"install_transcription", Mode::async, false,
       [server](const Args&, Context& context) -> core::ipc::Answer {
         return core::ipc::answer_from(
             core::ipc::guarded("", [&] { return install_transcription(context.app, *server); }));
       }},
      {"start_transcription", Mode::async, false,
       [server](const Args&, Context&) -> core::ipc::Answer {
         return core::ipc::answer_from(core::ipc::guarded("", [&] { return start_blocking(*server); }));
       }},
      // Killing and reaping the server waits for it, so the answer comes from a worker.
      {"stop_transcription", Mode::sync, true,
       [server](const Args&, Context&) -> core::ipc::Answer {
         stop_transcription(*server);
         return nullptr;
       }},
      // The health request may take curl's full 3 seconds, so the answer comes from a worker.
      {"transcribe_status", Mode::sync, true,
       [](const Args&, Context&) -> core::ipc::Answer { return core::codec::encode(status()); }},
      {"transcribe_chunk", Mode::async, false,
       [server](const Args& args, Context&) -> core::ipc::Answer {
         // Both arguments are read outside `guarded`, so a missing one is not reported under the
         // failed-task prefix.
         const auto wav = args.required<std::string>("wavB64");
         const auto language = args.required<std::string>("language");
         return core::ipc::answer_from(core::ipc::guarded(
             chunk_task_failed, [&] { return transcribe_chunk(*server, wav, language); }));
       }},
  };
}

}  // namespace parloom::transcribe
