// The local transcription server, which also serves the bundled answering model: where its
// models lie and whether it answers. Installing, starting and stopping it belong here too once
// meetings are built.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ipc.h"
#include "core/record_codec.h"

namespace parloom::transcribe {

inline constexpr std::uint16_t port = 8768;
inline constexpr std::string_view model_file = "voxtral-mini-3b.gguf";
inline constexpr std::string_view projector_file = "voxtral-mini-3b-mmproj.gguf";

// Written in this order.
struct TranscribeStatus {
  bool binary = false;   // the llama-server program is there
  bool model = false;    // both model files are there
  bool running = false;  // the server answers its health check
};

// Looks at the files and asks the server for its health. Starts nothing, never fails.
TranscribeStatus status();

// transcribe_status.
std::vector<core::ipc::Command> commands();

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
