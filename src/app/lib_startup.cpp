#include "app/context.h"
#include "app/lib.h"
#include "app/menubar.h"
#include "app/state.h"
#include "capture/history.h"
#include "capture/inbox.h"
#include "capture/pipeline.h"
#include "core/files.h"
#include "integrations/mcp_http.h"
#include "integrations/quickaction.h"
#include "knowledge/aha.h"
#include "knowledge/dream.h"
#include "local_ai/llama.h"
#include "meetings/transcribe.h"
#include "schedules/context_agent.h"
#include "schedules/digest.h"
#include "schedules/followups.h"
#include "schedules/reports.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::lib {
namespace {

void register_hotkeys(core::AppHandle& app) {
  // Each combination on its own: one held by another program costs only itself.
  for (const auto& hotkey : {context::quicknote_hotkey, context::overlay_hotkey, context::meeting_hotkey}) {
    app.register_hotkey(hotkey);
  }
  const settings::Settings current = settings::load_without_probe();
  if (current.context_chip_enabled) app.register_hotkey(context::chip_hotkey(current.context_chip_shortcut));
}

void dispatch_links(core::ipc::Context context, const std::vector<std::string>& links) {
  for (const auto& link : links) dispatch_deep_link(context, link);
}

void wire_links(core::ipc::Context context) {
  if (auto links = context.app.launch_links()) dispatch_links(context, *links);
  context.app.on_links([context](const std::vector<std::string>& links) { dispatch_links(context, links); });
}

}  // namespace

core::AppMenu app_menu() {
  using core::MenuEntry;
  using core::StandardItem;
  const auto standard = [](StandardItem which) { return MenuEntry::predefined(which); };
  return {
      .menus = {{"Parloom",
                 {MenuEntry::predefined(StandardItem::about, "Über Parloom"), MenuEntry::separator(),
                  standard(StandardItem::services), MenuEntry::separator(), standard(StandardItem::hide),
                  standard(StandardItem::hide_others), standard(StandardItem::show_all),
                  MenuEntry::separator(), standard(StandardItem::quit)}},
                {"Bearbeiten",
                 {standard(StandardItem::undo), standard(StandardItem::redo), MenuEntry::separator(),
                  standard(StandardItem::cut), standard(StandardItem::copy), standard(StandardItem::paste),
                  standard(StandardItem::select_all)}},
                {"Fenster",
                 {standard(StandardItem::minimize), standard(StandardItem::maximize),
                  MenuEntry::separator(), standard(StandardItem::close_window)}}},
      .about_name = std::string(identity().product_name),
      .about_version = std::string(identity().version)};
}

std::expected<void, std::string> build_menu(core::AppHandle& app) { return app.set_app_menu(app_menu()); }

capture::SharedTextRoute shared_text_route(std::shared_ptr<pipeline::Pipeline> pipeline) {
  return {[pipeline](core::AppHandle& app, capture::SharedText shared) {
            pipeline::push_shared_text(app, *pipeline, shared.text, [&] { capture::remove_shared_text_file(shared); });
          },
          [](core::AppHandle& app, std::string_view label, std::string_view name, std::string_view error) {
            pipeline::report_shared_text_failure(app, label, name, error);
          }};
}

namespace {

// What a kill in the middle of a rewrite left of the files written by a rename (an 88 MB copy of
// a long history, say), in the data directory and its subfolders (llama/, skill/parloom/, ...):
// removed before anything of this run writes, which is also why no file's lock is needed. This
// is the only instance of the data directory; the history may live where a link takes it.
void remove_interrupted_writes() {
  core::remove_stale_temporaries_under(paths::dir(paths::DirKind::Data));
  if (const auto history = core::link_target(history::history_path())) core::remove_stale_temporaries(*history);
}

// The background services in their start order; each returns at once.
void start_services(core::ipc::Context context, core::Services& services) {
  inbox::start_watcher(watch_targets(context), services);
  dream::start_scheduler(context.app, services);
  digest::start_scheduler(context.app, services);
  context_agent::start(context.app, services);
  // The first-seen marker asks the date program, which the UI thread must not wait for.
  services.start([](std::stop_token) { aha::ensure_first_seen(); });
  followups::start_scheduler(context.app, services);
  reports::start_scheduler(context.app, services);
}

}  // namespace

std::expected<void, std::string> setup(core::ipc::Context context, const capture::Launch& launch,
                                       const capture::SharedTextRoute& route, core::Services& services,
                                       const Background& background) {
  remove_interrupted_writes();
  if (auto built = build_menu(context.app); !built) return built;
  if (auto built = menubar::build_tray(context); !built) return built;
  // Launch arguments come before any background service; links after the hotkeys.
  capture::accept_startup_argv(intake(context), launch, route);
  register_hotkeys(context.app);
  wire_links(context);
  start_services(context, services);
  // It waits for pkill, so not here on the UI thread.
  background([app = &context.app, record = context.state.mcp_http] { mcp_http::spawn_if_enabled(*app, record); });
  // Their checks read the settings and look for files, so those run from the pool as well.
  background([servers = context.state.llama, background] { llama::spawn_if_active(servers, background); });
  background([server = context.state.transcribe, background] { transcribe::spawn_if_active(server, background); });
  quickaction::refresh_print_service();
  return {};
}

void on_exit(core::ipc::Context context) {
  // Transfers first: an install whose download ends gives up instead of going on to its next step.
  context.app.downloads().stop_for_exit();
  mcp_http::stop_for_exit(*context.state.mcp_http);
  llama::stop_for_exit(*context.state.llama);
  transcribe::stop_for_exit(*context.state.transcribe);
}

bool close_hides(std::string_view label) {
  return label != core::label::overlay && label != core::label::context &&
         label != core::label::quicknote;
}

void second_instance(core::ipc::Context context, const capture::Launch& launch,
                     const capture::SharedTextRoute& route) {
  capture::accept_startup_argv(intake(context), launch, route);
}

std::optional<std::vector<std::string>> link_arguments(const std::vector<std::string>& argv) {
  const auto is_link = [](const std::string& arg) { return arg.starts_with("parloom:"); };
  if (argv.size() < 2 || !is_link(argv[1])) return std::nullopt;
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (is_link(argv[i])) links.push_back(argv[i]);
  }
  return links;
}

}  // namespace parloom::lib
