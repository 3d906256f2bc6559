#include "settings/privacy.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "core/utf8.h"
#include "settings/model_ports.h"
#include "settings/settings.h"

namespace parloom::privacy {
namespace {

using core::utf8::trim;

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

std::string search_state(std::string_view embedding, std::string_view reranker) {
  // Ollama counts as local: it is meant to run on this machine.
  const bool embeddings_local = one_of(trim(embedding), {"", "none", "local", "ollama"});
  const bool reranking_local = one_of(trim(reranker), {"", "none", "local"});
  if (embeddings_local && reranking_local) return "local";
  if (!embeddings_local && !reranking_local) return "cloud";
  return "mixed";
}

std::string synthesis_state(const settings::Settings& s) {
  const std::string_view provider = trim(s.synthesis_provider);
  if (provider == "bundled") return "local";
  if (provider == "local" && settings::names_loopback(s.synthesis_endpoint)) return "local";
  return "cloud";
}

// Those of `ports` (the servers of ours that a stage is sent to) that another program holds.
std::vector<std::uint16_t> taken(std::initializer_list<std::optional<std::uint16_t>> ports) {
  std::vector<std::uint16_t> held;
  for (const auto& port : ports) {
    if (port && model_ports::use_of(*port) == model_ports::Use::taken) held.push_back(*port);
  }
  return held;
}

std::string default_provider(const settings::Settings& s) {
  const auto profile = settings::resolve_profile(s, {});
  if (profile && !trim(profile->provider).empty()) return profile->provider;
  return "claude";
}

}  // namespace

PrivacyStatus privacy_status(const LocalServers& servers) {
  const settings::Settings s = settings::load();
  // The answering model's server is asked only when it is the one in use.
  const bool synthesis_running = trim(s.synthesis_provider) == "bundled" && servers.answering_running();
  const LocalSearchHealth search = servers.search();
  return {
      .extraction = {.default_provider = default_provider(s)},
      .search = {.state = search_state(s.embedding_provider, s.reranker_provider),
                 .embedding_provider = s.embedding_provider,
                 .reranker_provider = s.reranker_provider,
                 .embed_running = search.embed_running,
                 .rerank_running = search.rerank_running,
                 .ports_taken = taken({settings::own_embedding_port(s), settings::own_reranker_port(s)})},
      .synthesis = {.state = synthesis_state(s),
                    .provider = s.synthesis_provider,
                    .running = synthesis_running,
                    .ports_taken = taken({settings::own_answering_port(s)})},
  };
}

std::vector<core::ipc::Command> commands(LocalServers servers) {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // Up to three health requests of 3 seconds each: answered from a worker.
  return {
      {"privacy_status", Mode::sync, true,
       [servers](const Args&, Context&) -> core::ipc::Answer {
         return core::codec::encode(privacy_status(servers));
       }},
  };
}

}  // namespace parloom::privacy
