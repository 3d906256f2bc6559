#include "transcribe.h"

#include "core/files.h"
#include "llama.h"

namespace parloom::transcribe {

TranscribeStatus status() {
  return {.binary = core::is_file(llama::server_bin()),
          .model = core::is_file(llama::model_path(model_file)) &&
                   core::is_file(llama::model_path(projector_file)),
          .running = llama::http_code(llama::health_url(port)) == 200};
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // The health request may take curl's full 3 seconds, so the answer comes from a worker.
  return {
      {"transcribe_status", Mode::sync, true,
       [](const Args&, Context&) -> core::ipc::Answer { return core::codec::encode(status()); }},
  };
}

}  // namespace parloom::transcribe
