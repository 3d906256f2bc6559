// The local embedding and reranker servers: their program and models in the data directory's
// llama folder, the downloads that put them there, the two server children and their health. The
// transcription server shares the folder, the downloads, the unpacking and the health checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/record_codec.h"
#include "settings/model_ports.h"

namespace parloom::llama {

inline constexpr std::uint16_t embed_port = model_ports::embed_port;
inline constexpr std::uint16_t rerank_port = model_ports::rerank_port;
inline constexpr std::string_view embed_model_file = "bge-m3.gguf";
inline constexpr std::string_view rerank_model_file = "bge-reranker-v2-m3.gguf";
inline constexpr std::string_view progress_event = "local-search-progress";

// URL paths on the release and model hosts (the hosts are build settings).
inline constexpr std::string_view archive_path =
    "/ggml-org/llama.cpp/releases/download/b9949/llama-b9949-bin-macos-arm64.tar.gz";
inline constexpr std::string_view embed_model_path = "/gpustack/bge-m3-GGUF/resolve/main/bge-m3-Q4_K_M.gguf";
inline constexpr std::string_view rerank_model_path =
    "/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q4_K_M.gguf";

// One server port's child: the last server this run started there. `start` makes one start on
// the port run as a whole, so two starts cannot both spawn a server; `mutex` guards `child` and
// is held only to store or take it, and while a stop kills and reaps it.
struct ServerSlot {
  std::mutex start;
  std::mutex mutex;
  std::optional<core::ChildProcess> child;
};

// The embedding and the reranker server. Once the application ends (`closed`), nothing starts.
// `install` lets one install_local_search run at a time: two would write the same files.
struct LlamaServers {
  ServerSlot embed;
  ServerSlot rerank;
  std::atomic<bool> closed{false};
  std::mutex install;
};

// The state of the two local search servers; written in this order.
struct LocalSearchStatus {
  bool binary = false;
  bool embed_model = false;
  bool rerank_model = false;
  bool embed_running = false;
  bool rerank_running = false;
};

// llama/bin in the data directory, its llama-server, and llama/models/<name>. Create nothing.
std::filesystem::path bin_dir();
std::filesystem::path server_bin();
std::filesystem::path model_path(std::string_view name);

// The plain-HTTP health address of a server on the loopback interface.
std::string health_url(std::uint16_t port);

// The HTTP status that `url` answers within curl's 3 seconds; 0 when curl cannot run or prints
// no number.
std::uint32_t http_code(const std::string& url);

// Polls the health of the server on `port` every 700 ms until it answers 200 (true) or
// `seconds` have passed (false).
bool wait_healthy(std::uint16_t port, std::uint32_t seconds);

// Sends one progress record {"phase", "pct", "note"} on `event` to every window.
void emit_to(core::AppHandle& app, std::string_view event, std::string_view phase, std::uint8_t pct,
             std::string_view note);

// Downloads `url` to `destination` with curl, in up to three attempts that resume one another,
// reporting `phase` and `note` on `event` (no events for an empty name). The transfer goes to
// "<destination>.part", which becomes `destination` only once the transfer is complete; after a
// failure nothing is left. When the application ends during the transfer (the downloads of
// `app`), the part file stays if the size is known, and the next download of it, in this run or a
// later one, goes on from there; the size check at the end holds for it as well. The error is a
// German text for the user.
std::expected<void, std::string> download_to(core::AppHandle& app, std::string_view event, const std::string& url,
                                             const std::filesystem::path& destination, std::string_view phase,
                                             std::string_view note);

// One model of the llama folder: its file name, where it comes from on the model host, and the
// phase and note of its progress.
struct ModelDownload {
  std::string_view file, url_path, phase, note;
};

// A start in the background has nobody to answer: its failure goes to the log, under `server`.
void log_failed_start(std::string_view server, const std::expected<void, std::string>& started);

// download_to for each of `models` whose file is not there yet, in order; the first failure ends it.
std::expected<void, std::string> download_missing(core::AppHandle& app, std::string_view event,
                                                  std::span<const ModelDownload> models);

// Makes sure llama/bin/llama-server is there: downloads the pinned release archive (phase
// "binary" on `event`), checks its SHA-256 before anything of it is used, unpacks it into a fresh
// folder and moves that in as llama/bin only when it holds the program.
std::expected<void, std::string> ensure_binary(core::AppHandle& app, std::string_view event);

// One llama-server to start on a fixed port: everything after the program on its command line,
// the model files it needs (`missing_text` when one is not there), what to do about servers of
// earlier runs before the start, and what a start that never becomes healthy means.
struct ServerLaunch {
  std::uint16_t port = 0;
  std::vector<std::string> arguments;
  std::vector<std::filesystem::path> models;
  std::string missing_text;
  std::string timeout_text;
  std::function<void()> end_strays;
  bool stop_on_timeout = false;  // the child goes at once instead of staying for the next start
};

// Starts `launch` in `slot` and waits up to `health_limit` for its health. A port that some
// program listens on before the start is used only when that is a healthy server of ours; a
// server counts as ours only while the socket listening on its port is its own, so another
// program there, also one that takes the port while ours starts, is refused and sent nothing.
// One start per slot at a time; a child still in the slot is reaped before a new one is stored.
// Once `closed` is set, nothing starts.
std::expected<void, std::string> start_in_slot(ServerSlot& slot, const ServerLaunch& launch,
                                               const std::atomic<bool>& closed, std::chrono::seconds health_limit);

// Kills and reaps the child in `slot`, if any, and forgets its record for `port`.
void stop_slot(ServerSlot& slot, std::uint16_t port);

// Whether the server on `port` answers its health check. Nothing is asked of a listener that is
// another program's (model_ports::use_of): that one answers for no server of ours.
bool answers_as_ours(std::uint16_t port);

// "Port {port} ist von einem anderen Programm belegt".
std::string port_taken_text(std::uint16_t port);

// Start the embedding server (8766) or the reranker server (8767) and wait for their health; a
// healthy port that this application owns is used as it is. `health_limit` is the wait.
std::expected<void, std::string> start_embed(LlamaServers& servers,
                                             std::chrono::seconds health_limit = std::chrono::seconds(60));
std::expected<void, std::string> start_rerank(LlamaServers& servers,
                                              std::chrono::seconds health_limit = std::chrono::seconds(60));

// At start-up, from the pool (it reads the settings and looks for files): when the settings choose
// the local embedding server and its program and model are there, hands `background` the start of
// the embedding server and, when chosen and present, the reranker. Returns without waiting for it.
void spawn_if_active(const std::shared_ptr<LlamaServers>& servers,
                     const std::function<void(std::function<void()>)>& background);

// Kills and reaps the servers this run started, the embedding server first. Servers it did not
// start are left alone.
void stop(LlamaServers& servers);
// The same at exit, after which no start stores a server any more.
void stop_for_exit(LlamaServers& servers);

// Looks at the files and asks both servers for their health (answers_as_ours). Starts nothing,
// never fails.
LocalSearchStatus status();

// install_local_search, start_local_search, stop_local_search, local_search_status, on `servers`.
std::vector<core::ipc::Command> commands(std::shared_ptr<LlamaServers> servers);

}  // namespace parloom::llama

namespace parloom::core::codec {

template <>
struct RecordFields<llama::LocalSearchStatus> {
  static constexpr std::string_view name = "LocalSearchStatus";
  static constexpr auto fields = std::tuple{
      field("binary", &llama::LocalSearchStatus::binary),
      field("embed_model", &llama::LocalSearchStatus::embed_model),
      field("rerank_model", &llama::LocalSearchStatus::rerank_model),
      field("embed_running", &llama::LocalSearchStatus::embed_running),
      field("rerank_running", &llama::LocalSearchStatus::rerank_running),
  };
};

}  // namespace parloom::core::codec
