// The local transcription server, which also serves the bundled answering model: its program and
// models (shared with the local search servers), its install, start and stop, its state, and the
// requests that turn audio into text there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/record_codec.h"
#include "local_ai/llama.h"

namespace parloom::transcribe {

inline constexpr std::uint16_t port = model_ports::answering_port;
inline constexpr std::string_view model_file = "voxtral-mini-3b.gguf";
inline constexpr std::string_view projector_file = "voxtral-mini-3b-mmproj.gguf";
inline constexpr std::string_view progress_event = "transcribe-progress";

// URL paths on the model host.
inline constexpr std::string_view model_url_path =
    "/ggml-org/Voxtral-Mini-3B-2507-GGUF/resolve/main/Voxtral-Mini-3B-2507-Q4_K_M.gguf";
inline constexpr std::string_view projector_url_path =
    "/ggml-org/Voxtral-Mini-3B-2507-GGUF/resolve/main/mmproj-Voxtral-Mini-3B-2507-Q8_0.gguf";

inline constexpr std::chrono::seconds start_limit{180};

// The server child this run started on 8768. Once the application ends (`closed`), nothing
// starts. `install` lets one install run at a time: two would write the same files.
struct TranscribeServer {
  llama::ServerSlot slot;
  std::atomic<bool> closed{false};
  std::mutex install;
};

// Written in this order.
struct TranscribeStatus {
  bool binary = false;   // the llama-server program is there
  bool model = false;    // both model files are there
  bool running = false;  // the server answers its health check
};

// Looks at the files and asks the server for its health. Starts nothing, never fails.
TranscribeStatus status();

// Downloads what is missing of the program and the two models, reporting on "transcribe-progress".
std::expected<void, std::string> install_transcription(core::AppHandle& app, TranscribeServer& server);

// Makes sure the server runs and is healthy, waiting up to `health_limit`; a server that does not
// become healthy in time is killed and reaped.
std::expected<void, std::string> start_blocking(TranscribeServer& server,
                                                std::chrono::seconds health_limit = start_limit);

// Kills and reaps the server this run started; one it did not start is left running.
void stop(TranscribeServer& server);
// The same at exit, after which nothing starts any more.
void stop_for_exit(TranscribeServer& server);

// stop, unless the settings choose the server as the local answering model ("bundled").
void stop_transcription(TranscribeServer& server);

// At start-up, from the pool (it reads the settings and looks for files): when the settings choose
// "bundled" and the program and both models are there, hands `background` the start. Returns
// without waiting for it.
void spawn_if_active(const std::shared_ptr<TranscribeServer>& server,
                     const std::function<void(std::function<void()>)>& background);

// Whether `language` asks for English: a code that begins with lower-case "en".
bool is_english(std::string_view language);

// The instruction for `language`, English or German as is_english says.
std::string_view instruction_for(std::string_view language);

// A user message's content: the base64 WAV, then `instruction`.
nlohmann::json audio_content(std::string_view wav_b64, std::string_view instruction);

// The chat-completions body for one base64 WAV chunk.
nlohmann::json chunk_request(std::string_view wav_b64, std::string_view language);

// POSTs `body` to the server's chat-completions endpoint and returns its JSON answer.
std::expected<nlohmann::json, std::string> post_chat_completion(const nlohmann::json& body);

// The transcript of a chat-completions answer ("" for silence), or the error text.
std::expected<std::string, std::string> extract_text(const nlohmann::json& answer);

// Consecutive [begin, end) byte ranges over 16 kHz mono 16-bit PCM, about 20 s each; a tail of
// under 5 s joins the piece before it. `size` > 0.
std::vector<std::pair<std::size_t, std::size_t>> chunk_pcm(std::size_t size);

// A 16 kHz mono 16-bit WAV file (44-byte header) around `pcm`, as standard padded base64.
std::string wav_base64(std::string_view pcm);

// Starts the server if needed, POSTs the chat-completions `body` and returns the transcript.
std::expected<std::string, std::string> transcribe_body(TranscribeServer& server, const nlohmann::json& body);

// Starts the server if needed and transcribes one chunk.
std::expected<std::string, std::string> transcribe_chunk(TranscribeServer& server, std::string_view wav_b64,
                                                         std::string_view language);

// ---- voice memos ------------------------------------------------------------------------------

// The PCM bytes of a converted memo's WAV file, or why there are none.
std::expected<std::string, std::string> memo_pcm(std::string_view wav);
// The chat-completions body for one memo piece, prompts in the settings' `language`.
nlohmann::json memo_request(std::string_view wav_b64, std::string_view language);
// A voice memo's transcript, its pieces joined by blanks: the memo converted to 16 kHz mono WAV,
// each piece transcribed on the server in turn. The error of the first step that fails, or
// "Kein Sprachinhalt im Audio erkannt" when nothing was said.
std::expected<std::string, std::string> transcribe_memo(TranscribeServer& server, const std::string& memo,
                                                       std::string_view language);

// install_transcription, start_transcription, stop_transcription, transcribe_status,
// transcribe_chunk, on `server`.
std::vector<core::ipc::Command> commands(std::shared_ptr<TranscribeServer> server);

}  // namespace parloom::transcribe

namespace parloom::core::codec {

template <>
struct RecordFields<transcribe::TranscribeStatus> {
  static constexpr std::string_view name = "TranscribeStatus";
  static constexpr auto fields = std::tuple{
      field("binary", &transcribe::TranscribeStatus::binary),
      field("model", &transcribe::TranscribeStatus::model),
      field("running", &transcribe::TranscribeStatus::running),
  };
};

}  // namespace parloom::core::codec
