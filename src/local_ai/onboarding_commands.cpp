// The IPC commands of the local GBrain set-up. Every one of them waits for child processes, so
// none answers on the UI thread.
#include "local_ai/onboarding.h"

namespace parloom::onboarding {

// Each entry ties a command name to a handler that calls one function of this namespace and
// converts its result to an Answer. Plain records go through to_json, functions that return a text
// or an error go through answer_from, and local_brain_doctor already returns a JSON value or an
// error, so it is passed on as it is.
std::vector<core::ipc::Command> commands(QuickActionProbe quick_action) {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"check_environment", Mode::sync, true,
       [quick_action](const Args&, Context& context) -> Answer {
         // The probe is captured by copy, because the handler runs after this function has
         // returned and its parameter is gone.
         return to_json(check_environment(context.app, quick_action));
       }},
      {"local_brain_status", Mode::sync, true,
       [](const Args&, Context&) -> Answer { return to_json(local_brain_status()); }},
      {"local_brain_doctor", Mode::async, false, [](const Args&, Context&) { return local_brain_doctor(); }},
      {"ollama_status", Mode::sync, true,
       [](const Args& args, Context&) -> Answer {
         return to_json(ollama_status(args.required<std::string>("model")));
       }},
      {"ollama_pull_model", Mode::async, false,
       [](const Args& args, Context&) {
         // The model name comes from the caller's "model" argument, under the same key as for
         // ollama_status.
         return core::ipc::answer_from(ollama_pull_model(args.required<std::string>("model")));
       }},
      {"install_libreoffice", Mode::async, false,
       [](const Args&, Context&) { return core::ipc::answer_from(install_libreoffice()); }},
      {"install_local_brain", Mode::async, false,
       [](const Args&, Context& context) { return core::ipc::answer_from(install_local_brain(context.app)); }},
      {"update_local_brain", Mode::async, false,
       [](const Args&, Context&) { return core::ipc::answer_from(update_local_brain()); }},
      {"embedding_plan", Mode::sync, false,
       [](const Args&, Context&) -> Answer {
         // A failed plan passes its error text on, and only a successful one is turned into JSON.
         // The two returns have different types, so the lambda must name Answer as its return
         // type.
         auto plan = embedding_plan();
         if (!plan) return std::unexpected(plan.error());
         return to_json(*plan);
       }},
      {"set_embedding_model", Mode::async, false,
       [](const Args&, Context&) { return core::ipc::answer_from(set_embedding_model()); }},
      {"set_synthesis_model", Mode::async, false,
       [](const Args&, Context&) { return core::ipc::answer_from(set_synthesis_model()); }},
      {"set_reranker", Mode::async, false,
       [](const Args&, Context&) { return core::ipc::answer_from(set_reranker()); }},
      {"create_example_document", Mode::sync, false,
       [](const Args&, Context&) { return core::ipc::answer_from(create_example_document()); }},
  };
}

}  // namespace parloom::onboarding
