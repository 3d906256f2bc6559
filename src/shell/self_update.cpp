/*
 * Fetches a JSON manifest, remembers what it offers in offer_, and on request streams that archive
 * to a temporary file, has its signature checked and swaps the unpacked entries into the install
 * folder. A check has to come first, because download_and_install accepts just the version that
 * answer_check stored. Network signals drive the transfer. Verification and unpacking then run in
 * background_, which works on copies and hands its result back through the application's event
 * loop, where installing_ is cleared and the reply is given. Failures travel as text in
 * std::unexpected from the file helpers up to the page's reply.
 */
#include "shell/self_update.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "core/downloads.h"
#include "core/files.h"
#include "core/json_text.h"
#include "core/minisign.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "parloom/build_info.h"

namespace parloom::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder an update is unpacked into, beside the installed program.
constexpr std::string_view staging_prefix = ".parloom-update-";

// A manifest is a few hundred bytes; a server that sends much more is not serving one.
constexpr qint64 manifest_limit = 1 << 20;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// Reads errno, so it has to be called before any other call that could overwrite the failed call's
// value.
std::string system_text() { return std::strerror(errno); }

// The path itself is judged, not what it points to: a symbolic link to a regular file has type
// symlink and does not pass as regular. A path that is absent matches neither type asked for here.
bool is_kind(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == type;
}

// A dangling symbolic link counts as present, since it still occupies the name. A path whose
// status cannot be read counts as absent.
bool exists_itself(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Both callers pass the install folder as parent. That keeps the later moves within one directory
// tree, as rename cannot carry an entry to another file system.
std::expected<fs::path, std::string> fresh_folder(const fs::path& parent, std::string_view prefix) {
  auto folder = core::create_private_dir(parent, prefix);
  if (!folder) return failure("update install failed: " + folder.error());
  return folder;
}

std::string network_failure(std::string_view what, QNetworkReply* reply) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Qt numbers its content, protocol and server errors from ContentAccessDenied upwards, and those
  // come with an HTTP answer. A 404 thus reads "HTTP 404", while a refused connection lies below
  // that range and falls through to Qt's own text.
  if (reply->error() == QNetworkReply::NoError || reply->error() >= QNetworkReply::ContentAccessDenied) {
    if (status != 0 && status != 200) return std::string(what) + ": HTTP " + std::to_string(status);
  }
  // The transfer timeout and the timer in check both end a request by aborting it, which Qt
  // reports as a cancelled operation.
  if (reply->error() == QNetworkReply::OperationCanceledError) return std::string(what) + ": timed out";
  return std::string(what) + ": " + reply->errorString().toStdString();
}

// Other success codes are refused too: a 204 or 206 has no error set but does not bring the whole
// body.
bool answered_ok(QNetworkReply* reply) {
  return reply->error() == QNetworkReply::NoError &&
         reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
}

QNetworkRequest request_for(const std::string& url, std::chrono::milliseconds limit) {
  QNetworkRequest request(QUrl(QString::fromStdString(url), QUrl::StrictMode));
  // Qt restarts this limit whenever bytes move, so with 60 seconds a download may take many
  // minutes as long as no single pause lasts that long.
  request.setTransferTimeout(static_cast<int>(limit.count()));
  return request;
}

// A missing member and one of another type give the same empty result, so a numeric "version": 2
// is treated like no version.
std::optional<std::string> text_member(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Renames `from` to `to`; the error text names the step.
std::expected<void, std::string> move_entry(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure("update install failed: " + system_text());
  return {};
}

// The entries of an unpacked update that replace the installed ones, in the order they are moved:
// the program last, since the next start runs it and it starts the programs beside it, which must
// be of its own version by then. A program beside it that the archive lacks stays as it is.
std::vector<std::string> entries_to_replace(const fs::path& staging) {
  // install_archive has already checked for resources and parloom, so these two are listed
  // unconditionally. With both companions unpacked the list is resources, parloom-guard,
  // parloom-plist, parloom. replace_installed relies on the program being the last element.
  std::vector<std::string> names{"resources"};
  for (const auto name : companion_programs) {
    if (is_kind(staging / name, fs::file_type::regular)) names.emplace_back(name);
  }
  names.emplace_back("parloom");
  return names;
}

// Moves each entry of `staging` over the installed one. The installed ones step aside first, all
// but the program, whose move is the last step and replaces it in one; on a failure every entry
// is put back as it was.
std::expected<void, std::string> replace_installed(const fs::path& staging, const fs::path& install_dir) {
  auto aside = fresh_folder(install_dir, ".parloom-previous-");
  if (!aside) return failure(aside.error());
  const auto discard_aside = [&] {
    std::error_code ignored;
    fs::remove_all(*aside, ignored);
  };
  const std::vector<std::string> names = entries_to_replace(staging);
  std::vector<std::string> stepped_aside;
  std::vector<std::string> moved_in;
  // New entries leave first, because an old resources folder cannot be renamed onto a new one that
  // is not empty. Suppose moving the new parloom-guard in fails: moved_in holds resources,
  // stepped_aside holds resources and parloom-guard. The new resources goes back to staging, then
  // both old entries return from the aside folder. A companion that was not installed before is in
  // moved_in alone, so it is just taken out again.
  const auto put_back = [&] {
    for (const auto& name : moved_in) static_cast<void>(::rename((install_dir / name).c_str(), (staging / name).c_str()));
    for (const auto& name : stepped_aside) {
      static_cast<void>(::rename((*aside / name).c_str(), (install_dir / name).c_str()));
    }
    discard_aside();
  };
  for (const auto& name : names) {
    const fs::path installed = install_dir / name;
    // The program is left in place because rename replaces a regular file atomically, so a start
    // at that moment finds either the old or the new one.
    if (name != names.back() && exists_itself(installed)) {
      // The error text is built inside move_entry, before the renames in put_back can change
      // errno.
      if (auto moved = move_entry(installed, *aside / name); !moved) {
        put_back();
        return moved;
      }
      // Recorded once the move has succeeded, so that put_back handles just the entries that
      // really lie in the aside folder.
      stepped_aside.push_back(name);
    }
    if (auto moved = move_entry(staging / name, installed); !moved) {
      put_back();
      return moved;
    }
    moved_in.push_back(name);
  }
  // Reached after the program itself has been replaced; the old entries are no longer needed for a
  // return.
  discard_aside();
  return {};
}

}  // namespace

std::string this_platform() {
#if defined(__APPLE__)
  const std::string os = "darwin";
#else
  const std::string os = "linux";
#endif
  // The result must equal a key under "platforms" in the manifest exactly, as answer_check looks
  // it up by this string. Every system other than Apple's gets the name linux.
  return os + "-" + std::string(core::arch_name);
}

UpdateConfig built_update_config(const fs::path& executable) {
  // An executable at /opt/parloom/parloom gives the install folder /opt/parloom. The two time
  // limits are not named here and keep their defaults from the struct.
  return {.endpoint = build::update_endpoint,
          .public_key = build::update_pubkey,
          .current_version = build::version,
          .platform = this_platform(),
          .install_dir = executable.parent_path()};
}

std::optional<std::vector<unsigned long long>> version_parts(std::string_view version) {
  std::vector<unsigned long long> parts;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    unsigned long long number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars stops at the first character that is no digit, so the end must be reached as
    // well: "1.2.3" gives {1, 2, 3}, while "v1.2", "1.2-beta", "1..2" and "1." give none. A part
    // too large for the number type is an error too.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(number);
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto offered = version_parts(candidate);
  auto running = version_parts(current);
  if (!offered || !running) return false;
  const std::size_t length = std::max(offered->size(), running->size());
  // Vectors compare element by element and a longer one wins a tie, so without the zeros 1.2.0
  // would count as newer than 1.2. Numeric parts also put 1.10 above 1.9, which a comparison of
  // text would not.
  offered->resize(length, 0);
  running->resize(length, 0);
  return *offered > *running;
}

// Must not run while an install is unpacking, since that folder carries the same prefix and would
// be removed. The paths are collected first because removing entries during the iteration leaves
// it unspecified what the iterator still sees.
void sweep_update_leftovers(const fs::path& install_dir) {
  std::error_code ec;
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(install_dir, ec)) {
    if (entry.path().filename().string().starts_with(staging_prefix)) left.push_back(entry.path());
  }
  for (const auto& folder : left) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

std::expected<void, std::string> install_archive(core::Downloads& downloads, const fs::path& archive,
                                                 const fs::path& install_dir) {
#if defined(__APPLE__)
  // An application bundle is replaced as a whole, which this layout of two entries does not do.
  static_cast<void>(downloads);
  static_cast<void>(archive);
  static_cast<void>(install_dir);
  return failure("installing updates is not supported on this platform");
#endif
  auto staging = fresh_folder(install_dir, staging_prefix);
  if (!staging) return failure(staging.error());
  const auto discard = [](const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  };
  // The end of the application ends the unpacking and removes its folder.
  const auto unpacked = downloads.run(
      {.argv = {core::tool_path("tar"), "-xzf", archive.string(), "-C", staging->string(), "--no-same-owner"}},
      *staging, core::Downloads::Partial::removed, core::limits::unpack);
  // No value means that the run itself gave an error; a value without success means that tar ran
  // but failed or was stopped at the limit. Either way the partly filled folder goes before the
  // error is returned.
  if (!unpacked || !unpacked->success()) {
    discard(*staging);
    if (!unpacked) return failure("update unpack failed: " + unpacked.error().message);
    if (unpacked->timed_out) return failure("update unpack failed: tar timed out");
    const std::string said = core::utf8::lossy(unpacked->err);
    return failure("update unpack failed: " + (said.empty() ? std::string("tar failed") : said));
  }
  const fs::path program = *staging / "parloom";
  const fs::path resources = *staging / "resources";
  // Checked before anything installed is touched. A symbolic link under either name is refused,
  // because is_kind does not follow links.
  if (!is_kind(program, fs::file_type::regular) || !is_kind(resources, fs::file_type::directory)) {
    discard(*staging);
    return failure("update archive does not hold parloom and resources/");
  }

  if (auto replaced = replace_installed(*staging, install_dir); !replaced) {
    discard(*staging);
    return replaced;
  }
  // The entries have moved out by now; this removes the folder with whatever else the archive
  // held.
  discard(*staging);
  return {};
}

SelfUpdate::SelfUpdate(UpdateConfig config, core::Downloads& downloads, Background background, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      downloads_(downloads),
      background_(std::move(background)),
      network_(new QNetworkAccessManager(this)) {
  // What a run killed while it unpacked left; no install of this run has begun yet.
  sweep_update_leftovers(config_.install_dir);
}

void SelfUpdate::check(Reply reply) {
  // The timer and the progress connection use the reply as their context, so both end with it and
  // cannot abort a deleted object. The finished connection uses this object, so no answer is given
  // once the service is gone.
  QNetworkReply* answer = network_->get(request_for(config_.endpoint, config_.check_limit));
  // The transfer limit counts only pauses; the whole check has the same limit as well.
  QTimer::singleShot(config_.check_limit, answer, [answer] { answer->abort(); });
  connect(answer, &QNetworkReply::downloadProgress, answer, [answer](qint64 received, qint64) {
    if (received > manifest_limit) answer->abort();
  });
  connect(answer, &QNetworkReply::finished, this, [this, answer, reply = std::move(reply)]() mutable {
    // The reply is still emitting its signal here, so its deletion has to wait for the event loop.
    answer->deleteLater();
    if (!answered_ok(answer)) {
      reply(failure(network_failure("update check failed", answer)));
      return;
    }
    answer_check(answer->readAll(), reply);
  });
}

void SelfUpdate::answer_check(const QByteArray& body, Reply& reply) {
  const auto manifest = core::parse_json_text(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!manifest || !manifest->is_object()) {
    reply(failure("invalid update manifest: " + (manifest ? std::string("not an object") : manifest.error())));
    return;
  }
  const auto version = text_member(*manifest, "version");
  if (!version || !version_parts(*version)) {
    reply(failure("invalid update manifest: no valid version"));
    return;
  }
  // Cleared before the comparison, so a valid manifest that offers nothing newer, or one with an
  // incomplete entry, withdraws what an earlier check had found.
  offer_.reset();
  if (!is_newer(*version, config_.current_version)) {
    reply(nullptr);
    return;
  }
  const auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object()) {
    reply(failure("invalid update manifest: no platforms"));
    return;
  }
  const auto entry = platforms->find(config_.platform);
  // A release without a build for this platform offers nothing here.
  if (entry == platforms->end()) {
    reply(nullptr);
    return;
  }
  const auto url = entry->is_object() ? text_member(*entry, "url") : std::nullopt;
  const auto signature = entry->is_object() ? text_member(*entry, "signature") : std::nullopt;
  if (!url || !signature) {
    reply(failure("invalid update manifest: " + config_.platform + " has no url and signature"));
    return;
  }
  // Stored once version, url and signature are all present. The date and notes below are optional
  // and become null when absent.
  offer_ = Offer{*version, *url, *signature};
  const auto date = text_member(*manifest, "pub_date");
  const auto notes = text_member(*manifest, "notes");
  core::ipc::Value update = {{"version", *version},
                             {"currentVersion", config_.current_version},
                             {"date", date ? json(*date) : json()},
                             {"body", notes ? json(*notes) : json()},
                             {"available", true}};
  reply(std::move(update));
}

void SelfUpdate::download_and_install(const std::string& version, Progress progress, Reply reply) {
  if (installing_) {
    reply(failure("an update is already being installed"));
    return;
  }
  // The caller names the version it was shown; if a later check has replaced the offer with
  // another one, the request is refused.
  if (!offer_ || offer_->version != version) {
    reply(failure("no update to install for version " + version + "; check for updates first"));
    return;
  }
  auto file = core::create_temp_file("parloom-update-", ".tar.gz", "");
  if (!file) {
    reply(failure("update download failed: " + file.error()));
    return;
  }
  auto download = std::make_shared<core::TempFile>(std::move(*file));
  // O_NOFOLLOW makes the open fail if the name has become a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  const int fd = ::open(download->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reply(failure("update download failed: " + system_text()));
    return;
  }
  // Set after the early failures, which therefore need not clear it. From here on both fail and
  // the final queued step do so.
  installing_ = true;
  // A copy, since a check that runs during the download may reset or replace offer_, and the
  // signature must stay the one that came with this url.
  const Offer offer = *offer_;
  QNetworkReply* answer = network_->get(request_for(offer.url, config_.download_stall_limit));
  struct Transfer {
    int fd = -1;
    bool started = false;
    std::optional<std::string> write_error;
    // Closes the file when the connections that share the transfer are dropped before the finished
    // handler has taken the descriptor.
    ~Transfer() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto transfer = std::make_shared<Transfer>();
  transfer->fd = fd;
  // Sends "Started" once, however often it is called. The length is null when the server sent no
  // Content-Length.
  const auto start = [answer, transfer, progress] {
    if (transfer->started) return;
    transfer->started = true;
    const QVariant length = answer->header(QNetworkRequest::ContentLengthHeader);
    progress({{"event", "Started"},
              {"data", {{"contentLength", length.isValid() ? json(length.toLongLong()) : json()}}}});
  };
  connect(answer, &QNetworkReply::readyRead, answer, [answer, transfer, progress, start] {
    const QByteArray chunk = answer->readAll();
    if (chunk.isEmpty() || transfer->write_error) return;
    // The body of an error answer has been read but is dropped, so it neither reaches the archive
    // nor counts as progress.
    if (answer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;
    start();
    if (!core::write_all(transfer->fd, std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())))) {
      // The text is taken before abort, which may change errno.
      transfer->write_error = system_text();
      answer->abort();
      return;
    }
    // chunkLength is the size of this piece, not a running total: pieces of 16384 and 5000 bytes
    // give two events with those numbers, and the receiver adds them up.
    progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
  });
  connect(answer, &QNetworkReply::finished, this,
          [this, answer, transfer, download, progress, start, offer, reply = std::move(reply)]() mutable {
            answer->deleteLater();
            const auto fail = [&](std::string text) {
              installing_ = false;
              download.reset();
              reply(failure(std::move(text)));
            };
            // Tested first, because the abort after a failed write would otherwise be reported as
            // a timeout.
            if (transfer->write_error) return fail("update download failed: " + *transfer->write_error);
            if (!answered_ok(answer)) return fail(network_failure("update download failed", answer));
            // Has an effect just when no data arrived, so that "Started" still precedes
            // "Finished".
            start();
            // The descriptor is taken out first, so the destructor of Transfer cannot close the
            // same number again after it may have been reused. The result of close matters because
            // some file systems report a failed write there.
            const int written = std::exchange(transfer->fd, -1);
            if (::close(written) != 0) return fail("update download failed: " + system_text());
            progress({{"event", "Finished"}});
            // The service may be destroyed while the background work runs. That work uses copies
            // of the key and folder, and the pointer is looked at again in the queued step, which
            // drops the reply if the service is gone.
            QPointer<SelfUpdate> self(this);
            background_([self, download, offer, key = config_.public_key, dir = config_.install_dir,
                         &downloads = downloads_, reply = std::move(reply)]() mutable {
              auto installed = [&] {
                // The end of the application removes the archive while it is checked or unpacked.
                // The hold ends before the answer goes out: whoever takes the answer may end the
                // registry at once.
                const auto held = downloads.hold(download->path());
                // Nothing of the download is unpacked before its signature holds.
                auto verified = core::minisign::verify_file_encoded(download->path(), offer.signature, key);
                // A failed verification skips the install, and its error is what the caller gets.
                if (verified) verified = install_archive(downloads, download->path(), dir);
                return verified;
              }();
              download.reset();
              // Queued to the application object so that installing_ and the reply are used on its
              // thread, not on the background one.
              QMetaObject::invokeMethod(
                  QCoreApplication::instance(), [self, installed = std::move(installed), reply = std::move(reply)]() mutable {
                    if (!self) return;
                    self->installing_ = false;
                    if (installed) {
                      reply(nullptr);
                    } else {
                      reply(failure(installed.error()));
                    }
                  },
                  Qt::QueuedConnection);
            });
          });
}

namespace {
// Not owned, and null until set_self_update is called, so whoever reads it has to test it.
SelfUpdate* the_service = nullptr;
std::function<void()>& relaunch_action() {
  // Allocated once and never freed, so that code running during the process's exit does not meet a
  // destroyed function.
  static auto& action = *new std::function<void()>;
  return action;
}
}  // namespace

void set_self_update(SelfUpdate* service) { the_service = service; }
SelfUpdate* self_update() { return the_service; }

void set_relaunch(std::function<void()> relaunch) { relaunch_action() = std::move(relaunch); }
// Empty until set_relaunch has been called; calling an empty std::function throws, so the caller
// has to test it first.
const std::function<void()>& relaunch() { return relaunch_action(); }

}  // namespace parloom::shell
