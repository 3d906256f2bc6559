// The shared-state records: created once at start-up, living until exit, each guarding its parts
// with mutexes of its own. Commands and background services reach them through this one value.
// Each record is owned by its module; a record joins here when its module is built.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "local_ai/llama.h"
#include "meetings/transcribe.h"

namespace parloom::brain {

// Names one question request, so that a request only ever takes its own children out of a slot
// even after a cancel has let another request in.
using RequestToken = std::uint64_t;

// At most one question or dossier at a time. The slot is occupied from the request's busy check
// until it takes its engine back out, or until a cancel empties it.
struct ThinkSlot {
  std::mutex mutex;
  std::optional<RequestToken> owner;
  // The owner's engine once started; its output pipes stay with the request that reads them.
  std::optional<core::ChildProcess> child;
};

// At most one fan-out over every knowledge base at a time: one engine per profile.
struct FederatedSlot {
  struct Entry {
    RequestToken owner;
    std::size_t profile_index;
    core::ChildProcess child;
  };
  std::mutex mutex;
  std::optional<RequestToken> owner;
  std::vector<Entry> children;  // in the order they were started
};

}  // namespace parloom::brain

#include "app/capture.h"
#include "app/context.h"
#include "app/menubar.h"
namespace parloom::pipeline {

// The decisions of one capture session go to its engine one at a time, in the order they were
// handed out under the Pipeline lock, so a slow write never lets a later decision overtake it.
struct DecisionQueue {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;
  // A write ran out of time and may have left half a line: nothing more goes to this engine.
  bool broken = false;
};

// A running capture session or retry. Its stdout belongs to the reader thread; its stdin (capture
// sessions only) takes the decisions.
struct RunningChild {
  core::ChildProcess process;
  std::shared_ptr<DecisionQueue> decisions = std::make_shared<DecisionQueue>();
  // Previewed files still waiting for their decision, in the order the engine showed them; the
  // engine reads each decision for the oldest of them.
  std::deque<std::string> awaiting_decision;
  // The knowledge bases of decisions sent before their preview was read, in order.
  std::deque<std::string> early_profiles;
  // The knowledge base chosen with each file's decision; "" for the session's target.
  std::map<std::string, std::string> chosen_profiles;
  // The session's target as resolved at its start, which the settings may drop while it runs.
  std::string target;
  // Why the session was ended from Parloom's side; the files without a decision failed for it.
  std::optional<std::string> failure;
};

// Engine children of capture sessions and retries by session id. The mutex is held for one map
// operation at a time, never while output is read or a child is awaited.
struct Pipeline {
  std::mutex mutex;
  std::map<std::uint64_t, RunningChild> children;
  // Sessions whose engine is still being started, with whether a cancel came meanwhile.
  std::map<std::uint64_t, bool> starting;
  std::atomic<std::uint64_t> next_id{1};
};

}  // namespace parloom::pipeline

namespace parloom::mcp_http {

// The engine's MCP-over-HTTP server. Each slot has its own lock, held only while its content is
// read, replaced or taken. `lifecycle` makes a start and a stop each run as a whole, so two
// restarts at once cannot both store a child and orphan one that holds the port.
struct McpHttp {
  // The thread that reads the server's stderr, and word of its end, so a stop can wait for it a
  // bounded time and then let it go.
  struct Watcher {
    std::thread thread;
    std::shared_future<void> done;
  };

  std::mutex lifecycle;
  bool closed = false;  // under `lifecycle`: the application is ending, nothing starts any more

  std::mutex child_mutex;
  std::optional<core::ChildProcess> child;

  std::mutex error_mutex;
  std::optional<std::string> last_error;

  std::mutex watcher_mutex;
  std::optional<Watcher> watcher;
};

}  // namespace parloom::mcp_http

namespace parloom::data {

// At most one data export or import at a time: the running job's engine, until its reader takes
// it out once the engine has ended after its output.
struct DataSlot {
  std::mutex mutex;
  std::optional<core::ChildProcess> child;
};

}  // namespace parloom::data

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
