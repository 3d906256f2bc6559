/*
 * Builds the parts the application is wired from: the shared state, the functions and records
 * handed to subsystems, and the table of commands. The state has to be filled by make_shared_state
 * first, because the other functions pass its shared pointers on and would otherwise pass null
 * ones. Commands, watch folders and file intake thereby work on the same records.
 */
#include "app/lib.h"

#include <array>
#include <sodium.h>

#include "app/context.h"
#include "app/menubar.h"
#include "app/state.h"
#include "capture/apple_notes.h"
#include "capture/data.h"
#include "capture/history.h"
#include "capture/inbox.h"
#include "capture/pipeline.h"
#include "integrations/diagnostics.h"
#include "integrations/mcp_activity.h"
#include "integrations/mcp_http.h"
#include "integrations/quickaction.h"
#include "integrations/skill.h"
#include "integrations/uninstall.h"
#include "integrations/updater_guard.h"
#include "integrations/updater_verify.h"
#include "knowledge/aha.h"
#include "knowledge/brain.h"
#include "knowledge/dream.h"
#include "local_ai/llama.h"
#include "local_ai/onboarding.h"
#include "meetings/meeting.h"
#include "meetings/transcribe.h"
#include "parloom/build_info.h"
#include "schedules/digest.h"
#include "schedules/followups.h"
#include "schedules/reports.h"
#include "settings/privacy.h"
#include "settings/settings.h"

namespace parloom::lib {
namespace {

using core::ipc::Args;
using core::ipc::Command;
using core::ipc::Context;
using core::ipc::Mode;

}  // namespace

const Identity& identity() {
  // Built at the first call and kept until the process ends, so callers may hold on to the
  // reference.
  static const Identity id{build::product_name, build::version, build::identifier,
                           build::description};
  return id;
}

const WindowConfig& main_window_config() {
  static const WindowConfig config{.label = "main",
                                   .page = "index.html",
                                   .title = "Parloom",
                                   .width = 960,
                                   .height = 820,
                                   .min_width = 640,
                                   .min_height = 560,
                                   .frame = core::WindowFrame::overlay_title_bar};
  return config;
}

std::expected<std::string, std::string> generate_mcp_http_token() {
  // sodium_init returns 1 when the library is already set up, so just a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) {
    return std::unexpected("Zufallsquelle nicht verfügbar: Token konnte nicht erzeugt werden");
  }
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the terminating zero: 32 bytes are 256 bits, which at 6 bits a
  // character take 43 characters, so the array has 44. Size and encoding call must use the same
  // variant, since padding would need one character more.
  std::array<char, sodium_base64_ENCODED_LEN(32, variant)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), variant);
  // A plain memset on an array that is not read again may be optimised away; sodium_memzero is
  // not.
  sodium_memzero(bytes.data(), bytes.size());
  // Reads up to the terminating zero, so the string has 43 characters and not the array's 44.
  return std::string(encoded.data());
}

}  // namespace parloom::lib

namespace parloom {

std::unique_ptr<SharedState> make_shared_state() {
  auto state = std::make_unique<SharedState>();
  // Shared pointers let a closure or thread keep its record alive by itself. A new record must be
  // created here before command_table or another function hands it on.
  state->think_slot = std::make_shared<brain::ThinkSlot>();
  state->federated_slot = std::make_shared<brain::FederatedSlot>();
  state->startup_files = std::make_shared<capture::StartupFiles>();
  state->context_topic = std::make_shared<context::ContextTopicSlot>();
  state->quicknote_type = std::make_shared<menubar::QuicknoteTypeSlot>();
  state->pipeline = std::make_shared<pipeline::Pipeline>();
  state->mcp_http = std::make_shared<mcp_http::McpHttp>();
  state->llama = std::make_shared<llama::LlamaServers>();
  state->transcribe = std::make_shared<transcribe::TranscribeServer>();
  state->data_slot = std::make_shared<data::DataSlot>();
  return state;
}

}  // namespace parloom

namespace parloom::lib {

// Hands over the function itself, not a URL it has already found.
void hand_in_local_url_probe() { settings::set_local_url_probe(onboarding::local_brain_url); }

privacy::LocalServers local_servers() {
  // The members are functions, so the servers are asked when one is called and not when this
  // record is built.
  return {.answering_running = [] { return transcribe::status().running; },
          .search =
              [] {
                // One status call fills both flags, so they come from the same answer.
                const llama::LocalSearchStatus search = llama::status();
                return privacy::LocalSearchHealth{.embed_running = search.embed_running,
                                                  .rerank_running = search.rerank_running};
              }};
}

pipeline::MemoTranscriber memo_transcriber(const SharedState& state) {
  // The shared pointer is captured by value instead of the state: the transcriber may outlive the
  // reference and keeps its server alive.
  return [server = state.transcribe](const std::string& memo, std::string_view language) {
    return transcribe::transcribe_memo(*server, memo, language);
  };
}

capture::Intake intake(core::ipc::Context context) {
  // The file list is the one the command take_startup_files empties, so what comes in here reaches
  // the main page.
  return {.app = context.app, .files = context.state.startup_files, .show_main = menubar::show_or_create_main};
}

inbox::Targets watch_targets(core::ipc::Context context) {
  return {.intake = intake(context),
          .pipeline = context.state.pipeline,
          .transcribe = memo_transcriber(context.state)};
}

std::vector<Command> command_table(SharedState& state) {
  std::vector<Command> table = {
      {"generate_mcp_http_token", Mode::sync, false,
       [](const Args&, Context&) { return core::ipc::answer_from(generate_mcp_http_token()); }},
  };
  // Each module lists the commands whose work it owns, over the records it is handed.
  const auto quick_action = [] { return quickaction::quick_action_status(); };
  // The braced list calls the modules' functions from left to right before anything is inserted,
  // and that order becomes the table's order. Its elements are const, so the entries are copied
  // and their handlers must be copyable. A new module's commands become part of the table by being
  // listed here.
  for (auto&& module_commands :
       {settings::commands(), brain::commands(state.think_slot, state.federated_slot), menubar::commands(),
        context::commands(), intake_commands(), pipeline::commands(state.pipeline, memo_transcriber(state)),
        history::commands(), privacy::commands(local_servers()), llama::commands(state.llama),
        transcribe::commands(state.transcribe), aha::commands(), dream::commands(), skill::commands(),
        mcp_http::commands(state.mcp_http), mcp_activity::commands(), quickaction::commands(), inbox::commands(),
        apple_notes::commands(state.data_slot), data::commands(state.data_slot), digest::commands(),
        followups::commands(), reports::commands(), onboarding::commands(quick_action), uninstall::commands(),
        diagnostics::commands(), updater_verify::commands(), updater_guard::commands(),
        meeting::commands(menubar::open_meeting)}) {
    table.insert(table.end(), module_commands.begin(), module_commands.end());
  }
  return table;
}

}  // namespace parloom::lib
