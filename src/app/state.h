// The shared-state records: created once at start-up, living until exit, each guarding its parts
// with mutexes of its own. Each record is its subsystem's own type; this aggregate only gathers
// them, and the application hands each subsystem the records it needs.
#pragma once

#include <memory>

#include "app/context.h"
#include "app/menubar.h"
#include "capture/capture.h"
#include "capture/data.h"
#include "capture/pipeline.h"
#include "integrations/mcp_http.h"
#include "knowledge/brain.h"
#include "local_ai/llama.h"
#include "meetings/transcribe.h"

namespace parloom {

struct SharedState {
  std::shared_ptr<brain::ThinkSlot> think_slot;
  std::shared_ptr<brain::FederatedSlot> federated_slot;
  std::shared_ptr<capture::StartupFiles> startup_files;
  std::shared_ptr<context::ContextTopicSlot> context_topic;
  std::shared_ptr<menubar::QuicknoteTypeSlot> quicknote_type;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  std::shared_ptr<mcp_http::McpHttp> mcp_http;
  std::shared_ptr<llama::LlamaServers> llama;
  std::shared_ptr<data::DataSlot> data_slot;
  std::shared_ptr<transcribe::TranscribeServer> transcribe;
};

// The records as the application starts them.
std::unique_ptr<SharedState> make_shared_state();

}  // namespace parloom
