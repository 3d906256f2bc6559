#include "capture/inbox.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "capture/capture.h"
#include "capture/history.h"
#include "capture/pipeline.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/folder_watch.h"
#include "core/notify.h"
#include "core/utf8.h"
#include "core/window_labels.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::inbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view imported = "Importiert";
constexpr std::string_view capture_folder = "Parloom-Erfassung";

std::atomic<std::uint64_t> passes{0};

std::string path_text(const fs::path& path) { return core::utf8::lossy(path.native()); }

// Settled: the current time minus the modification time, in whole seconds, is at least 2.
bool settled(const struct timespec& modified) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long elapsed_ns = (static_cast<long long>(now.tv_sec) - modified.tv_sec) * 1'000'000'000LL +
                               (now.tv_nsec - modified.tv_nsec);
  return elapsed_ns >= 2'000'000'000LL;
}

// The file's name in "Importiert", or stem-n.ext for the first n that is free and not `planned`
// for another file of the same pass.
fs::path free_target(const fs::path& folder, const fs::path& name, const std::set<fs::path>& planned) {
  const auto taken = [&](const fs::path& p) {
    std::error_code ec;
    return planned.contains(p) || fs::exists(fs::symlink_status(p, ec));
  };
  fs::path target = folder / name;
  const std::string stem = name.stem().native();
  const std::string extension = name.extension().native();
  for (std::size_t n = 1; taken(target); ++n) target = folder / (stem + "-" + std::to_string(n) + extension);
  return target;
}

// Tells the user, once in this run for each folder, that files there are left where they are.
void tell_names_not_text(core::AppHandle& app, const std::string& folder) {
  static std::mutex lock;
  static std::set<std::string> told;
  {
    std::lock_guard guard(lock);
    if (!told.insert(folder).second) return;
  }
  notify::notify(app, "Parloom",
                 "Dateien in „" + folder +
                     "\" haben Namen, die kein gültiges UTF-8 sind: Sie bleiben dort und werden nicht übernommen.",
                 false);
}

}  // namespace

std::optional<std::filesystem::path> default_inbox() {
  const auto home = core::env_var("HOME");
  if (!home || !core::utf8::is_valid(*home)) return std::nullopt;
  return std::filesystem::path(*home) / "Parloom Inbox";
}

std::expected<std::string, std::string> inbox_path() {
  const auto inbox = default_inbox();
  if (!inbox) {
    return std::unexpected(std::string(
        "Home-Verzeichnis nicht ermittelbar ($HOME / %USERPROFILE% fehlt) -- Inbox-Pfad kann nicht "
        "abgeleitet werden"));
  }
  ensure_dirs(*inbox);
  return inbox->string();
}

fs::path ensure_dirs(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder / imported, ignored);
  return folder;
}

Collected collect_ready_in(const fs::path& folder, const BeforeMove& before_move) {
  Collected out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {.paths = {}, .pending = true};
  const fs::path done = folder / imported;
  struct Move {
    fs::path from;
    fs::path to;
  };
  std::vector<Move> moves;
  std::set<fs::path> planned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.pending = true;
      break;
    }
    const fs::path& path = it->path();
    const fs::path name = path.filename();
    if (name.native().starts_with('.')) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // A dangling link is no file; anything else unreadable is looked at again.
      struct stat link {};
      if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) out.pending = true;
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (!core::utf8::is_valid(name.native())) {
      out.names_not_text = true;
      continue;
    }
    if (!settled(info.st_mtim)) {
      out.pending = true;
      continue;
    }
    fs::path target = free_target(done, name, planned);
    planned.insert(target);
    moves.push_back({path, std::move(target)});
  }
  if (moves.empty()) return out;
  if (before_move) {
    std::vector<std::string> targets;
    for (const auto& move : moves) targets.push_back(path_text(move.to));
    // Nothing leaves the folder that could not be noted; the next pass tries again.
    if (!before_move(targets)) {
      out.pending = true;
      return out;
    }
  }
  for (const auto& move : moves) {
    if (::rename(move.from.c_str(), move.to.c_str()) != 0) {
      out.pending = true;
      continue;
    }
    out.paths.push_back(path_text(move.to));
    out.names.push_back(move.from.filename().native());
  }
  return out;
}

std::vector<std::string> collect_ready(const fs::path& folder) { return collect_ready_in(folder).paths; }

std::uint64_t passes_run() { return passes.load(); }

bool watch_pass(const Targets& where, core::FolderWatch* watch) {
  passes.fetch_add(1);
  bool pending = false;
  if (watch) {
    watch->begin_pass();
    // Saved settings can name other folders; they arrive through the data directory, or through
    // the folder a link takes the settings file to.
    pending = !watch->add(paths::dir(paths::DirKind::Data));
    if (const auto settings_file = core::link_target(settings::settings_path())) {
      if (!watch->add(settings_file->parent_path())) pending = true;
    }
  }
  // Every 2 s while files arrive: absent keys take their table values without asking the machine.
  const settings::Settings current = settings::load_without_probe();
  std::vector<std::string> for_main;
  std::map<std::string, std::vector<std::string>> auto_push;
  // Each base's auto-push is one session, begun before its files are handed over to it.
  std::map<std::string, std::uint64_t> sessions;
  const auto session_for = [&](const std::string& profile) {
    const auto [it, fresh] = sessions.try_emplace(profile, 0);
    if (fresh) it->second = pipeline::begin_start(*where.pipeline);
    return it->second;
  };
  for (const auto& folder : current.watch_folders) {
    if (core::utf8::trim(folder.path).empty()) continue;
    const fs::path path(folder.path);
    ensure_dirs(path);
    if (watch && !watch->add(path)) pending = true;
    // An auto-push's files leave the folder before their session runs: the hand-over is noted
    // first, so a kill before their records still finds them at the next start.
    const auto note = [&folder, &session_for](const std::vector<std::string>& targets) {
      std::vector<history::HandedOver> notes;
      for (const auto& target : targets) notes.push_back({target, folder.gbrain_profile});
      const auto noted = history::note_handed_over(session_for(folder.gbrain_profile), notes);
      if (!noted) std::fprintf(stderr, "parloom: watch folder hand-over not noted: %s\n", noted.error().c_str());
      return noted.has_value();
    };
    Collected found = collect_ready_in(path, folder.auto_push ? BeforeMove(note) : BeforeMove());
    pending = pending || found.pending;
    if (found.names_not_text) tell_names_not_text(where.intake.app, folder.path);
    if (watch) {
      for (const auto& taken : found.names) watch->ignore_move(path, taken);
    }
    auto& into = folder.auto_push ? auto_push[folder.gbrain_profile] : for_main;
    into.insert(into.end(), found.paths.begin(), found.paths.end());
  }
  if (watch) watch->end_pass();
  for (const auto& [profile, session] : sessions) {
    const auto& paths = auto_push[profile];
    if (paths.empty()) {
      pipeline::abandon_start(*where.pipeline, session);
      continue;
    }
    // Voice memos go as transcripts, as from the push queue; this thread may wait for that.
    auto started = pipeline::push_files(where.intake.app, where.pipeline, session, where.transcribe, paths, true,
                                        profile.empty() ? std::nullopt : std::optional<std::string>(profile));
    if (!started) notify::notify(where.intake.app, "Parloom", "Auto-Push fehlgeschlagen: " + started.error(), true);
  }
  if (!for_main.empty()) {
    where.intake.files->append(for_main);
    core::AppHandle& app = where.intake.app;
    app.on_ui([&app] {
      if (!app.window_exists(core::label::main)) return;
      app.show_window(core::label::main);
      app.focus_window(core::label::main);
    });
    app.emit_all("files-received", nlohmann::json::object());
  }
  return pending;
}

void offer_unfinished_auto_pushes(const capture::Intake& intake) {
  auto open = history::unfinished();
  if (!open) return;
  // A push whose engine may have gone on without Parloom is recorded, not offered again: the
  // user is told that its note may already be there. One whose record cannot be written now (a
  // full disk) is neither told nor offered: it may have been pushed, and a later start tells it.
  const std::set<std::string> untold = pipeline::record_unknown_outcomes(open->pushes);
  std::vector<push_journal::HandOver> kept;
  std::vector<capture::StartupFile> offered;
  for (auto& note : open->handovers) {
    if (!core::is_file(note.file)) continue;
    offered.push_back({.path = note.file, .confirm = true, .gbrain = note.gbrain});
    kept.push_back(std::move(note));
  }
  push_journal::offered(kept);
  // The offered files stay noted until their records are written or the user skips or cancels
  // them: a kill or a quit before that offers them once more. A push goes from the journal only
  // once its unknown outcome is recorded, so a start that could not record one keeps every note.
  if (!untold.empty()) {
    std::fprintf(stderr, "parloom: %zu unknown push outcomes not recorded; the push journal is kept\n",
                 untold.size());
  } else if (auto compacted = push_journal::compact(kept, open->journal_length); !compacted) {
    std::fprintf(stderr, "parloom: push journal not compacted: %s\n", compacted.error().c_str());
  }
  if (!offered.empty()) capture::hand_over_startup_files(intake, std::move(offered));
}

void start_watcher(Targets targets, core::Services& services, WatcherTiming timing) {
  services.start([targets = std::move(targets), timing](std::stop_token token) {
    if (const auto inbox = default_inbox()) ensure_dirs(*inbox);
    offer_unfinished_auto_pushes(targets.intake);
    core::FolderWatch watch;
    // Nothing is known before the first pass.
    bool pending = true;
    auto deadline = std::chrono::steady_clock::now() + timing.interval;
    for (;;) {
      if (watch.wait(token, deadline, timing.interval, !pending) == core::FolderWatch::Wake::stopped) return;
      pending = watch_pass(targets, &watch);
      deadline = std::chrono::steady_clock::now() + timing.interval;
    }
  });
}

// ---- capture sources ----

std::optional<fs::path> icloud_drive_dir_for(const std::optional<std::string>& home) {
  if (!home || !core::utf8::is_valid(*home)) return std::nullopt;
  return fs::path(*home) / "Library/Mobile Documents/com~apple~CloudDocs";
}

std::optional<fs::path> icloud_drive_dir() {
#ifdef __APPLE__
  return icloud_drive_dir_for(core::env_var("HOME"));
#else
  // No iCloud Drive here: the platform's own "not supported" answer.
  return std::nullopt;
#endif
}

namespace {

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

constexpr std::string_view drive_off_de =
    "iCloud Drive ist nicht aktiv (Systemeinstellungen → Apple-ID → iCloud → iCloud Drive einschalten) — "
    "danach erneut versuchen";

}  // namespace

ordered_json icloud_inbox_status_for(const std::optional<fs::path>& drive) {
  ordered_json status{{"key", "icloud_inbox"}};
  if (!drive) {
    status["available"] = false;
    status["reasonDe"] =
        "iCloud wird auf dieser Plattform nicht offiziell unterstützt. Lege stattdessen einen lokalen "
        "Watch-Ordner für die iPhone-Erfassung an.";
    status["reasonEn"] =
        "iCloud is not officially supported on this platform. Create a local watch folder instead for iPhone "
        "capture.";
  } else if (!is_folder(*drive)) {
    status["available"] = false;
    status["reasonDe"] = drive_off_de;
    status["reasonEn"] =
        "iCloud Drive is not active (System Settings → Apple ID → iCloud → enable iCloud Drive) — try again "
        "afterwards";
  } else {
    status["available"] = true;
    status["path"] = path_text(*drive / capture_folder);
  }
  return status;
}

ordered_json icloud_inbox_status() { return icloud_inbox_status_for(icloud_drive_dir()); }

ordered_json meeting_companion_status() { return {{"key", "meeting_companion"}, {"available", true}}; }

ordered_json capture_source_status() {
  return ordered_json::array({icloud_inbox_status(), meeting_companion_status()});
}

std::expected<std::string, std::string> setup_iphone_watch_folder_for(const std::optional<fs::path>& drive) {
  if (!drive) {
    return std::unexpected(std::string(
        "iCloud wird auf dieser Plattform nicht unterstützt. Lege stattdessen einen lokalen Watch-Ordner für "
        "die iPhone-Erfassung an."));
  }
  if (!is_folder(*drive)) return std::unexpected(std::string(drive_off_de));
  const fs::path folder = *drive / capture_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("Ordner konnte nicht angelegt werden: " + ec.message());
  return path_text(folder);
}

std::expected<std::string, std::string> setup_iphone_watch_folder() {
  return setup_iphone_watch_folder_for(icloud_drive_dir());
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"inbox_path", Mode::sync, false, [](const Args&, Context&) { return core::ipc::answer_from(inbox_path()); }},
      {"icloud_inbox_status", Mode::sync, false, [](const Args&, Context&) -> Answer { return icloud_inbox_status(); }},
      {"meeting_companion_status", Mode::sync, false,
       [](const Args&, Context&) -> Answer { return meeting_companion_status(); }},
      {"capture_source_status", Mode::sync, false,
       [](const Args&, Context&) -> Answer { return capture_source_status(); }},
      {"setup_iphone_watch_folder", Mode::sync, false,
       [](const Args&, Context&) { return core::ipc::answer_from(setup_iphone_watch_folder()); }},
  };
}

}  // namespace parloom::inbox
