// The local embedding and reranker servers: where their program and models lie, and whether they
// answer. Starting, stopping and downloading them belong here too once the local search set-up is
// built; the transcription server shares the folder and the health check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "core/record_codec.h"

namespace parloom::llama {

inline constexpr std::uint16_t embed_port = 8766;
inline constexpr std::uint16_t rerank_port = 8767;
inline constexpr std::string_view embed_model_file = "bge-m3.gguf";
inline constexpr std::string_view rerank_model_file = "bge-reranker-v2-m3.gguf";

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

// Looks at the files and asks both servers for their health. Starts nothing, never fails.
LocalSearchStatus status();

// local_search_status.
std::vector<core::ipc::Command> commands();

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
