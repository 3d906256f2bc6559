// A server of ours on the embedding port (8766) as Parloom's own start leaves it: the stand-in
// server program and its model in this HOME's llama folder, started and recorded by
// llama::start_embed. The test must hold the model ports (PARLOOM_CLAIM_MODEL_PORTS) and have the
// tool stand-ins on PARLOOM_TOOLS_DIR.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "local_ai/llama.h"
#include "support/loopback_socket.h"
#include "support/model_ports.h"

namespace parloom::testing {

class OwnEmbedServer {
 public:
  OwnEmbedServer() {
    std::filesystem::create_directories(llama::bin_dir());
    std::filesystem::create_directories(llama::model_path(llama::embed_model_file).parent_path());
    std::filesystem::copy_file(PARLOOM_SOURCE_DIR "/stand-ins/llama/llama-server", llama::server_bin(),
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(llama::model_path(llama::embed_model_file)) << "GGUF";
  }
  ~OwnEmbedServer() { stop(); }
  OwnEmbedServer(const OwnEmbedServer&) = delete;
  OwnEmbedServer& operator=(const OwnEmbedServer&) = delete;

  // Starts it (again); the start's error, empty once it runs.
  std::string start() {
    const auto started = llama::start_embed(servers_);
    return started ? std::string() : started.error();
  }

  // Ends it and waits until nothing listens on its port any more.
  void stop() {
    llama::stop(servers_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model_port_taken(llama::embed_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  llama::LlamaServers servers_;
};

}  // namespace parloom::testing
