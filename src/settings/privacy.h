// Whether the user's data stays on this machine, per processing stage: extraction of notes,
// search (embeddings and reranking) and the synthesis of answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ipc.h"
#include "core/record_codec.h"

namespace parloom::privacy {

struct ExtractionPrivacy {
  std::string default_provider;
};

struct SearchPrivacy {
  std::string state;  // "local", "mixed" or "cloud"
  std::string embedding_provider;
  std::string reranker_provider;
  bool embed_running = false;
  bool rerank_running = false;
  // The ports of Parloom's own servers that the settings send this stage to and that another
  // program holds: every run that would go there is refused.
  std::vector<std::uint16_t> ports_taken;
};

struct SynthesisPrivacy {
  std::string state;  // "local" or "cloud"
  std::string provider;
  bool running = false;
  std::vector<std::uint16_t> ports_taken;  // as for the search
};

struct PrivacyStatus {
  ExtractionPrivacy extraction;
  SearchPrivacy search;
  SynthesisPrivacy synthesis;
};

// Which local search servers answer their health request.
struct LocalSearchHealth {
  bool embed_running = false;
  bool rerank_running = false;
};

// Asks the local model servers for their health; handed in by the application, which runs them.
struct LocalServers {
  std::function<bool()> answering_running;  // the bundled answering model's server
  std::function<LocalSearchHealth()> search;
};

// From the stored settings, the health of the local servers and who holds their ports. Providers
// are reported as stored; the states are decided on their trimmed values. Never fails.
PrivacyStatus privacy_status(const LocalServers& servers);

// privacy_status over `servers`.
std::vector<core::ipc::Command> commands(LocalServers servers);

}  // namespace parloom::privacy

namespace parloom::core::codec {

template <>
struct RecordFields<privacy::ExtractionPrivacy> {
  static constexpr std::string_view name = "ExtractionPrivacy";
  static constexpr auto fields = std::tuple{
      field("default_provider", &privacy::ExtractionPrivacy::default_provider),
  };
};

template <>
struct RecordFields<privacy::SearchPrivacy> {
  static constexpr std::string_view name = "SearchPrivacy";
  static constexpr auto fields = std::tuple{
      field("state", &privacy::SearchPrivacy::state),
      field("embedding_provider", &privacy::SearchPrivacy::embedding_provider),
      field("reranker_provider", &privacy::SearchPrivacy::reranker_provider),
      field("embed_running", &privacy::SearchPrivacy::embed_running),
      field("rerank_running", &privacy::SearchPrivacy::rerank_running),
      field("ports_taken", &privacy::SearchPrivacy::ports_taken),
  };
};

template <>
struct RecordFields<privacy::SynthesisPrivacy> {
  static constexpr std::string_view name = "SynthesisPrivacy";
  static constexpr auto fields = std::tuple{
      field("state", &privacy::SynthesisPrivacy::state),
      field("provider", &privacy::SynthesisPrivacy::provider),
      field("running", &privacy::SynthesisPrivacy::running),
      field("ports_taken", &privacy::SynthesisPrivacy::ports_taken),
  };
};

template <>
struct RecordFields<privacy::PrivacyStatus> {
  static constexpr std::string_view name = "PrivacyStatus";
  static constexpr auto fields = std::tuple{
      field("extraction", &privacy::PrivacyStatus::extraction),
      field("search", &privacy::PrivacyStatus::search),
      field("synthesis", &privacy::PrivacyStatus::synthesis),
  };
};

}  // namespace parloom::core::codec
