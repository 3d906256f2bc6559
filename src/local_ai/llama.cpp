#include "local_ai/llama.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/json_text.h"
#include "core/numbers.h"
#include "core/process_identity.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "parloom/build_info.h"
#include "settings/model_ports.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::llama {
namespace {

using namespace std::chrono_literals;

constexpr auto download_poll = 500ms;
constexpr auto health_poll = 700ms;
// How long a start waits for a server of ours that is already running to answer its health.
constexpr auto own_server_patience = std::chrono::seconds(15);
constexpr int download_attempts = 3;
// curl's exit when the host answers a resume with the whole file.
constexpr int curl_range_refused = 33;
// What a download or a server start answers once the application is ending.
constexpr std::string_view ending_text = "Parloom wird beendet";

std::filesystem::path llama_dir() { return model_ports::folder(); }

std::uint64_t file_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(path, ec);
  return ec ? 0 : length;
}

// The size the server announces for `url` (following redirects), 0 when it gives none. Only the
// header block of the last response counts, and only when it answers with the file: a redirect's
// own length is not the file's, nor is an error page's.
std::uint64_t announced_size(const std::string& url) {
  const auto result = core::run({.argv = {core::tool_path("curl"), "-sIL", url},
                                 .stderr_stream = core::Stream::null},
                                {.time_limit = core::limits::download_probe});
  if (!result) return 0;
  const auto lines = core::utf8::split_lines(result->out);
  std::uint64_t announced = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (line.starts_with("HTTP/")) {
      const auto code = line.find(' ');
      return code != std::string_view::npos && line.substr(code + 1).starts_with('2') ? announced : 0;
    }
    if (announced != 0 || line.size() < 15) continue;
    if (core::utf8::ascii_lower(line.substr(0, 15)) != "content-length:") continue;
    std::string_view value = line.substr(15);
    value = value.substr(0, value.find(':'));
    if (auto size = core::parse_unsigned<std::uint64_t>(core::utf8::trim(value))) announced = *size;
  }
  return 0;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// A fresh, empty folder beside `target`, to be moved into its place once complete.
std::expected<std::filesystem::path, std::string> fresh_folder_beside(const std::filesystem::path& target) {
  return core::create_private_dir(target.parent_path(), target.filename().string() + ".new-");
}

// Held while the program folder is unpacked or swept: the search and the transcription install
// share it.
std::mutex program_folder_mutex;

// Under program_folder_mutex: the fresh folders of unpacks that an earlier run's end cut short.
// Nothing moves them in any more, and each would stay for good.
void sweep_unpack_leftovers() {
  const std::string prefix = bin_dir().filename().string() + ".new-";
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(llama_dir(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) left.push_back(entry.path());
  }
  for (const auto& folder : left) remove_quietly(folder);
}

// ---- servers ----------------------------------------------------------------------------------

struct ServerKind {
  std::uint16_t port;
  std::string_view model;
  std::vector<std::string> flags;
  std::string_view timeout_text;
};

const ServerKind embed_kind{embed_port, embed_model_file, {"--embedding", "--pooling", "cls"},
                            "Embedding-Server nicht bereit (Timeout)"};
const ServerKind rerank_kind{rerank_port, rerank_model_file, {"--reranking", "--pooling", "rank"},
                             "Reranker-Server nicht bereit (Timeout)"};

// Ends and reaps a child of ours; its record goes with it.
void end_child(std::uint16_t port, core::ChildProcess& child) {
  const pid_t pid = child.pid();
  child.kill_group();
  child.wait();
  model_ports::forget(port, pid);
}

// "llama-server -m {path}" as an extended regular expression that matches the path literally.
std::string stray_pattern(const std::filesystem::path& model) {
  std::string pattern = "llama-server -m ";
  for (const char c : model.string()) {
    if (std::string_view("$()*+.?[\\]^{|}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

void end_stray_servers() {
  for (const auto model : {embed_model_file, rerank_model_file}) core::end_processes_matching(stray_pattern(model_path(model)));
}

enum class Health { healthy, taken, gave_up };

// Polls the health of the server on `port` until it answers 200, `limit` has passed or `hopeless`
// says so. For a server of ours (`ours_only`), nothing is asked of the port before our server's
// socket listens there, and another program's listener ends the wait.
Health wait_for_health(std::uint16_t port, std::chrono::seconds limit, const std::function<bool()>& hopeless,
                       bool ours_only = false) {
  using model_ports::Use;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const Use use = ours_only ? model_ports::use_of(port) : Use::ours;
    // Looked at before `hopeless`: a server of ours that died on a port another program took
    // left that program there.
    if (use == Use::taken) return Health::taken;
    if (std::chrono::steady_clock::now() > deadline || (hopeless && hopeless())) return Health::gave_up;
    if (use == Use::ours && http_code(health_url(port)) == 200) return Health::healthy;
    std::this_thread::sleep_for(health_poll);
  }
}

ServerLaunch launch_for(const ServerKind& kind, bool end_strays) {
  std::vector<std::string> arguments{"-m", model_path(kind.model).string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(kind.port)};
  arguments.insert(arguments.end(), kind.flags.begin(), kind.flags.end());
  return {.port = kind.port,
          .arguments = std::move(arguments),
          .models = {model_path(kind.model)},
          .missing_text = "Modell nicht vorhanden",
          .timeout_text = std::string(kind.timeout_text),
          .end_strays = end_strays ? std::function<void()>(end_stray_servers) : std::function<void()>()};
}

bool rerank_selected(const settings::Settings& current) {
  return core::utf8::trim(current.reranker_provider) == "local";
}

// The reranker runs only when the settings choose it and its model is there.
bool rerank_ready(const settings::Settings& current) {
  return rerank_selected(current) && core::is_file(model_path(rerank_model_file));
}

// A reranker that does not come up leaves the search working, so only the embedding server's
// failure counts; the reranker's is for the log.
std::expected<void, std::string> start_search_servers(LlamaServers& servers, bool with_reranker) {
  if (auto started = start_embed(servers); !started) return started;
  if (with_reranker) log_failed_start("reranker server", start_rerank(servers));
  return {};
}

std::expected<void, std::string> install_local_search(core::AppHandle& app, LlamaServers& servers,
                                                      bool with_reranker) {
  std::lock_guard one_install(servers.install);
  if (auto binary = ensure_binary(app, progress_event); !binary) return binary;
  const ModelDownload models[] = {
      {embed_model_file, embed_model_path, "embed", "Sprachmodell fuer die Suche wird geladen (~440 MB)"},
      {rerank_model_file, rerank_model_path, "rerank", "Reranker-Modell wird geladen (~440 MB)"},
  };
  if (auto got = download_missing(app, progress_event, std::span(models).first(with_reranker ? 2 : 1)); !got) {
    return got;
  }
  emit_to(app, progress_event, "start", 100, "Suche wird gestartet");
  return start_search_servers(servers, with_reranker);
}

std::expected<void, std::string> start_local_search(LlamaServers& servers) {
  return start_search_servers(servers, rerank_ready(settings::load_without_probe()));
}

}  // namespace

std::filesystem::path bin_dir() { return server_bin().parent_path(); }

std::filesystem::path server_bin() { return model_ports::server_program(); }

std::filesystem::path model_path(std::string_view name) { return llama_dir() / "models" / name; }

std::string health_url(std::uint16_t port) { return model_ports::health_url(port); }

std::uint32_t http_code(const std::string& url) { return model_ports::http_code(url); }

bool wait_healthy(std::uint16_t port, std::uint32_t seconds) {
  return wait_for_health(port, std::chrono::seconds(seconds), {}) == Health::healthy;
}

std::string port_taken_text(std::uint16_t port) { return model_ports::taken_text(port); }

void emit_to(core::AppHandle& app, std::string_view event, std::string_view phase, std::uint8_t pct,
             std::string_view note) {
  if (event.empty()) return;
  try {
    app.emit_all_ordered(event, {{"phase", phase}, {"pct", pct}, {"note", note}});
  } catch (...) {
    // A progress line that cannot be sent is not worth failing the download for.
  }
}

namespace {

// The finished part becomes the destination. curl writes no file for an empty answer; an empty
// file is what was downloaded.
std::expected<void, std::string> complete_download(const std::filesystem::path& part,
                                                   const std::filesystem::path& destination) {
  std::error_code ec;
  if (!std::filesystem::exists(part, ec)) {
    if (auto made = core::write_file_atomically(part, "", 0644); !made) return std::unexpected(made.error());
  }
  std::filesystem::rename(part, destination, ec);
  if (ec) {
    remove_quietly(part);
    return std::unexpected(ec.message());
  }
  return {};
}

// Whether the part an earlier run kept at its end can be taken up: only with a known size, and
// only one no longer than the file. A longer one cannot be of this file and goes.
bool resumable_part(const std::filesystem::path& part, std::uint64_t size) {
  std::error_code ec;
  if (size == 0 || !std::filesystem::is_regular_file(part, ec)) return false;
  if (file_length(part) <= size) return true;
  remove_quietly(part);
  return false;
}

}  // namespace

std::expected<void, std::string> download_to(core::AppHandle& app, std::string_view event, const std::string& url,
                                             const std::filesystem::path& destination, std::string_view phase,
                                             std::string_view note) {
  if (auto made = paths::make_folder(destination.parent_path()); !made) return made;
  std::error_code ec;
  const std::uint64_t size = announced_size(url);
  const std::filesystem::path part = destination.string() + ".part";

  // A part an earlier run kept is download time already spent: it is resumed, also when the size
  // cannot be learnt (offline, a timeout, no length), and stays when the application ends during
  // the transfer. Once every attempt has failed it goes like any other: what a host will not
  // complete may not be of the file it serves now. Without a known size, a part this run makes
  // cannot be resumed safely.
  const bool kept_before = std::filesystem::is_regular_file(part, ec);
  const auto partial = size == 0 && !kept_before ? core::Downloads::Partial::removed : core::Downloads::Partial::kept;
  // What an earlier run kept goes on where it stopped; a part that is already whole needs no
  // transfer at all (and a resume of it would be refused by the host).
  bool resume = size == 0 ? kept_before : resumable_part(part, size);
  bool ranges_honoured = true;
  if (resume && size != 0 && file_length(part) == size) {
    emit_to(app, event, phase, 0, note);
    if (auto done = complete_download(part, destination); !done) return done;
    emit_to(app, event, phase, 100, note);
    return {};
  }

  for (int attempt = 1; attempt <= download_attempts; ++attempt) {
    core::ProcessSpec launch{.argv = {core::tool_path("curl"), "-fSL", url, "-o", part.string()},
                             .stdin_stream = core::Stream::null,
                             .stdout_stream = core::Stream::null,
                             .stderr_stream = core::Stream::null};
    if (resume) launch.argv.insert(launch.argv.end(), {"-C", "-"});
    auto transfer = app.downloads().start(launch, part, partial);
    if (!transfer && transfer.error().error_number == ECANCELED) return std::unexpected(std::string(ending_text));
    if (!transfer) return std::unexpected("curl-Start fehlgeschlagen: " + system_text(transfer.error().error_number));
    emit_to(app, event, phase, 0, note);
    std::optional<core::ExitStatus> exit;
    while (!(exit = transfer->try_wait())) {
      std::this_thread::sleep_for(download_poll);
      if (size == 0 || !std::filesystem::exists(part, ec)) continue;
      const std::uint64_t pct = std::min(file_length(part), size) * 100 / size;
      emit_to(app, event, phase, static_cast<std::uint8_t>(std::min<std::uint64_t>(pct, 99)), note);
    }
    // The application ends: no further attempt, and what is left of the file is the stop's.
    if (transfer->stopped()) return std::unexpected(std::string(ending_text));
    if (exit->success() && (size == 0 || file_length(part) == size)) {
      if (auto done = complete_download(part, destination); !done) return done;
      emit_to(app, event, phase, 100, note);
      return {};
    }
    if (!exit->success() && partial == core::Downloads::Partial::removed) remove_quietly(part);
    if (resume && exit->code == curl_range_refused) {
      // A host that ignores byte ranges refuses every resume: what is there goes, and the
      // attempts left start from the beginning.
      remove_quietly(part);
      ranges_honoured = false;
    }
    resume = ranges_honoured && (size != 0 || kept_before);
  }
  remove_quietly(part);
  return std::unexpected("Download fehlgeschlagen (" + std::string(note) + ")");
}

void log_failed_start(std::string_view server, const std::expected<void, std::string>& started) {
  if (started) return;
  std::fprintf(stderr, "parloom: %.*s: %s\n", static_cast<int>(server.size()), server.data(), started.error().c_str());
}

std::expected<void, std::string> download_missing(core::AppHandle& app, std::string_view event,
                                                  std::span<const ModelDownload> models) {
  for (const auto& model : models) {
    if (core::is_file(model_path(model.file))) continue;
    if (auto got = download_to(app, event, core::download_url(build::model_host, model.url_path),
                               model_path(model.file), model.phase, model.note);
        !got) {
      return got;
    }
  }
  return {};
}

std::expected<void, std::string> ensure_binary(core::AppHandle& app, std::string_view event) {
  // The search and the transcription install share the one program folder.
  std::lock_guard lock(program_folder_mutex);
  sweep_unpack_leftovers();
  if (core::is_file(server_bin())) return {};
  const auto archive = llama_dir() / "llama.tgz";
  if (auto got = download_to(app, event, core::download_url(build::release_host, archive_path), archive, "binary",
                             "llama-server wird geladen");
      !got) {
    return got;
  }
  // The exit removes the archive while it is checked or unpacked.
  const auto held = app.downloads().hold(archive);
  // Nothing of the archive is unpacked, let alone run, before it is known to be the pinned one.
  const auto digest = core::sha256_hex_of_file(archive);
  if (!digest || *digest != build::llama_archive_sha256) {
    remove_quietly(archive);
    return std::unexpected("Checksumme der llama-Binaries stimmt nicht: erwartet " +
                           std::string(build::llama_archive_sha256) + ", erhalten " +
                           (digest ? *digest : digest.error()));
  }
  // Unpacked beside llama/bin and moved in whole, so a broken unpack never leaves a program that
  // the next install takes as installed.
  auto fresh = fresh_folder_beside(bin_dir());
  if (!fresh) return std::unexpected(fresh.error());
  // The exit ends the unpacking and removes its folder: nothing would move that in any more.
  const auto unpacked = app.downloads().run({.argv = {core::tool_path("tar"), "-xzf", archive.string(),
                                                      "--strip-components=1", "-C", fresh->string()},
                                             .stdout_stream = core::Stream::null,
                                             .stderr_stream = core::Stream::null},
                                            *fresh, core::Downloads::Partial::removed, core::limits::unpack);
  if (!unpacked) {
    remove_quietly(*fresh);
    return std::unexpected(system_text(unpacked.error().error_number));
  }
  if (!unpacked->success()) {
    remove_quietly(*fresh);
    return std::unexpected(std::string("Entpacken der llama-Binaries fehlgeschlagen"));
  }
  if (!core::is_file(*fresh / "llama-server")) {
    remove_quietly(*fresh);
    return std::unexpected(std::string("Entpacken der llama-Binaries fehlgeschlagen (llama-server fehlt im Zielverzeichnis)"));
  }
  remove_quietly(bin_dir());
  std::error_code ec;
  std::filesystem::rename(*fresh, bin_dir(), ec);
  if (ec) {
    remove_quietly(*fresh);
    return std::unexpected(ec.message());
  }
  remove_quietly(archive);
  (void)core::run({.argv = {core::tool_path("xattr"), "-dr", "com.apple.quarantine", bin_dir().string()},
                   .stdout_stream = core::Stream::null,
                   .stderr_stream = core::Stream::null},
                  {.time_limit = core::limits::short_run});
  return {};
}

namespace {

// Whether the slot holds a child that runs.
bool child_runs(ServerSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.child && !slot.child->try_wait();
}

// A wait's end as the start's answer; none when the wait gave up and the start goes on.
std::optional<std::expected<void, std::string>> outcome_of(Health health, ServerSlot& slot, std::uint16_t port) {
  switch (health) {
    case Health::healthy:
      return std::expected<void, std::string>{};
    case Health::taken:
      // Another program holds the port, also one that won the race to it: nothing goes to it,
      // and our server goes.
      stop_slot(slot, port);
      return std::unexpected(port_taken_text(port));
    case Health::gave_up:
      break;
  }
  return std::nullopt;
}

}  // namespace

void stop_slot(ServerSlot& slot, std::uint16_t port) {
  std::lock_guard lock(slot.mutex);
  if (slot.child) end_child(port, *slot.child);
  slot.child.reset();
}

std::expected<void, std::string> start_in_slot(ServerSlot& slot, const ServerLaunch& launch,
                                               const std::atomic<bool>& closed, std::chrono::seconds health_limit) {
  std::lock_guard one_start(slot.start);
  if (closed) return std::unexpected(std::string(ending_text));
  // A server that ended while loading (a broken model, its port taken meanwhile) never answers:
  // it is reaped at once, and a port some other program opens later is not taken for ours.
  const auto hopeless = [&] {
    if (closed) return true;
    std::lock_guard lock(slot.mutex);
    if (slot.child && slot.child->try_wait()) {
      end_child(launch.port, *slot.child);
      slot.child.reset();
    }
    return !slot.child.has_value();
  };
  if (child_runs(slot)) {
    // A server of ours that answers slower than a health request allows (under load) is still the
    // one to use, and ending it would throw away its loaded model.
    const Health health = wait_for_health(launch.port, std::min(health_limit, own_server_patience), hopeless, true);
    if (auto settled = outcome_of(health, slot, launch.port)) return *settled;
  } else {
    // Whatever listens on the port and is not a server of ours is another program's, whether it
    // answers or not; nothing is asked of it.
    switch (model_ports::use_of(launch.port)) {
      case model_ports::Use::ours:
        if (http_code(health_url(launch.port)) == 200) return {};
        break;
      case model_ports::Use::taken:
        return std::unexpected(port_taken_text(launch.port));
      case model_ports::Use::free:
        break;
    }
    if (launch.end_strays) launch.end_strays();
  }
  if (!core::is_file(server_bin())) return std::unexpected(std::string("llama-server nicht installiert"));
  for (const auto& model : launch.models) {
    if (!core::is_file(model)) return std::unexpected(launch.missing_text);
  }

  core::ProcessSpec server{.argv = {server_bin().string()},
                         .stdin_stream = core::Stream::null,
                         .stdout_stream = core::Stream::null,
                         .stderr_stream = core::Stream::null};
  server.argv.insert(server.argv.end(), launch.arguments.begin(), launch.arguments.end());
  // A server left in the slot (one that never became healthy) still holds the port: it goes
  // before the new one is started.
  stop_slot(slot, launch.port);
  // A server is Parloom's alone: it must not listen on with nobody to ask it.
  server.ends_with_parloom = true;
  auto child = core::ChildProcess::spawn(server);
  if (!child) {
    return std::unexpected("llama-server-Start fehlgeschlagen: " + system_text(child.error().error_number));
  }
  // Only a recorded server counts as ours: one that cannot be recorded is not used.
  if (auto recorded = model_ports::remember(launch.port, child->pid()); !recorded) {
    end_child(launch.port, *child);
    return std::unexpected("llama-server-Start fehlgeschlagen: " + recorded.error());
  }
  {
    std::lock_guard lock(slot.mutex);
    if (closed) {
      end_child(launch.port, *child);
      return std::unexpected(std::string(ending_text));
    }
    slot.child = std::move(*child);
  }
  if (auto settled = outcome_of(wait_for_health(launch.port, health_limit, hopeless, true), slot, launch.port)) {
    return *settled;
  }
  if (launch.stop_on_timeout) stop_slot(slot, launch.port);
  return std::unexpected(launch.timeout_text);
}

bool answers_as_ours(std::uint16_t port) {
  // Nothing is asked of a listener that is another program's.
  return model_ports::use_of(port) != model_ports::Use::taken && http_code(health_url(port)) == 200;
}

std::expected<void, std::string> start_embed(LlamaServers& servers, std::chrono::seconds health_limit) {
  return start_in_slot(servers.embed, launch_for(embed_kind, true), servers.closed, health_limit);
}

std::expected<void, std::string> start_rerank(LlamaServers& servers, std::chrono::seconds health_limit) {
  return start_in_slot(servers.rerank, launch_for(rerank_kind, false), servers.closed, health_limit);
}

void spawn_if_active(const std::shared_ptr<LlamaServers>& servers,
                     const std::function<void(std::function<void()>)>& background) {
  const settings::Settings current = settings::load_without_probe();
  if (core::utf8::trim(current.embedding_provider) != "local" || !core::is_file(server_bin()) ||
      !core::is_file(model_path(embed_model_file))) {
    return;
  }
  const bool with_reranker = rerank_ready(current);
  background([servers, with_reranker] {
    // An install running meanwhile sweeps them itself.
    if (std::unique_lock sweeping(program_folder_mutex, std::try_to_lock); sweeping) sweep_unpack_leftovers();
    log_failed_start("embedding server", start_embed(*servers));
    if (with_reranker) log_failed_start("reranker server", start_rerank(*servers));
  });
}

void stop(LlamaServers& servers) {
  stop_slot(servers.embed, embed_port);
  stop_slot(servers.rerank, rerank_port);
}

void stop_for_exit(LlamaServers& servers) {
  servers.closed = true;
  stop(servers);
}

LocalSearchStatus status() {
  return {.binary = core::is_file(server_bin()),
          .embed_model = core::is_file(model_path(embed_model_file)),
          .rerank_model = core::is_file(model_path(rerank_model_file)),
          .embed_running = answers_as_ours(embed_port),
          .rerank_running = answers_as_ours(rerank_port)};
}

std::vector<core::ipc::Command> commands(std::shared_ptr<LlamaServers> servers) {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"install_local_search", Mode::async, false,
       [servers](const Args& args, Context& context) -> core::ipc::Answer {
         const bool with_reranker = args.required<bool>("withReranker");
         return core::ipc::answer_from(install_local_search(context.app, *servers, with_reranker));
       }},
      {"start_local_search", Mode::async, false,
       [servers](const Args&, Context&) -> core::ipc::Answer {
         return core::ipc::answer_from(start_local_search(*servers));
       }},
      // Killing and reaping the servers waits for them, so the answer comes from a worker.
      {"stop_local_search", Mode::sync, true,
       [servers](const Args&, Context&) -> core::ipc::Answer {
         stop(*servers);
         return nullptr;
       }},
      // Each health request may take curl's full 3 seconds, so the answer comes from a worker.
      {"local_search_status", Mode::sync, true,
       [](const Args&, Context&) -> core::ipc::Answer { return core::codec::encode(status()); }},
  };
}

}  // namespace parloom::llama
