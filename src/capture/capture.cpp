/*
 * Takes in files and shared text that reach the app from outside. Paths from arguments are checked
 * one by one, and deliver then shows the main window, puts the accepted ones into the
 * mutex-guarded StartupFiles list and sends events; the files wait in that list until take()
 * empties it. Shared text goes another way: accept_startup_argv recognizes its flag, a detached
 * thread reads the file after tests of name, folder, type and owner, and the route's callbacks get
 * the text or the error. The text keeps its file's device and inode, so that a later removal hits
 * that same file.
 */
#include "capture/capture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/files.h"
#include "core/temp_dir.h"
#include "core/utf8.h"

namespace parloom::capture {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view shared_text_flag = "--push-shared-text";
constexpr std::string_view shared_text_prefix = "parloom-share.";
constexpr std::string_view not_text_reason = "Pfad ist kein gültiges UTF-8";

std::string path_text(const fs::path& path) { return core::utf8::lossy(path.string()); }

// Accepted: the canonical path; skipped: the reason.
std::expected<std::string, std::string> check_one(const std::string& argument, const fs::path& launch_dir) {
  const std::string_view trimmed = core::utf8::trim(argument);
  if (trimmed.empty()) return std::unexpected(std::string("Leerer Pfad"));
  const std::optional<fs::path> named = launch_path(trimmed, launch_dir);
  // stat follows links, so a link to a regular file passes and is resolved by canonical below,
  // while a dangling one counts as missing.
  struct stat info {};
  if (!named || ::stat(named->c_str(), &info) != 0) return std::unexpected(std::string("Pfad existiert nicht"));
  const fs::path& path = *named;
  if (S_ISDIR(info.st_mode)) {
    return std::unexpected(std::string("Verzeichnisse werden nicht als Quelle akzeptiert"));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("Kein regulaeres File"));
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected("Konnte Pfad nicht aufloesen: " + ec.message());
  // As text such a path would name another file, or none.
  if (!core::utf8::is_valid(canonical.native())) return std::unexpected(std::string(not_text_reason));
  return path_text(canonical);
}

void deliver(const Intake& intake, std::vector<StartupFile> accepted, std::vector<SkippedPath> skipped) {
  core::AppHandle& app = intake.app;
  // The callback may run after this function has returned, so lists and handles are taken by
  // value; `app` is taken by reference and has to outlive it.
  app.on_ui([&app, files = intake.files, show_main = intake.show_main, accepted = std::move(accepted),
             skipped = std::move(skipped)]() mutable {
    show_main(app);
    if (!accepted.empty()) {
      // Stored before the event is sent: the event carries no paths, so a receiver that calls
      // take() at once has to find them there.
      files->append_files(std::move(accepted));
      app.emit_all("files-received", nlohmann::json::object());
    }
    if (!skipped.empty()) app.emit_all("capture-args-skipped", to_json(skipped));
  });
}

std::vector<StartupFile> startup_files(std::vector<std::string> paths, bool from_link) {
  std::vector<StartupFile> files;
  for (auto& path : paths) files.push_back({.path = std::move(path), .from_link = from_link});
  return files;
}

std::string read_failure(std::string_view reason) { return "Temp-Datei nicht lesbar: " + std::string(reason); }

// The folders the text service writes its file into: the process's temporary directory, the
// user's own one and the service's fallback.
std::vector<fs::path> shared_text_folders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  folders.push_back(core::temp_dir());
#ifdef _CS_DARWIN_USER_TEMP_DIR
  // The first call asks only for the size, which counts the closing NUL; resize drops it again, or
  // the path would end in a zero byte.
  if (const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0); size > 0) {
    std::string dir(size, '\0');
    ::confstr(_CS_DARWIN_USER_TEMP_DIR, dir.data(), size);
    dir.resize(size - 1);
    folders.emplace_back(dir);
  }
#endif
  folders.emplace_back("/tmp");
  for (auto& folder : folders) {
    // The folders are compared with a resolved parent, so links have to be resolved here too: on
    // macOS /tmp leads to /private/tmp. A folder that cannot be resolved stays as written.
    if (auto canonical = fs::canonical(folder, ec); !ec) folder = canonical;
  }
  return folders;
}

bool in_shared_text_folder(const fs::path& path) {
  std::error_code ec;
  // Only the parent is resolved, so a link in the last place is still there for own_regular_file
  // to refuse. The match is exact: a file in a subfolder of /tmp does not count.
  const fs::path parent = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  for (const auto& folder : shared_text_folders()) {
    if (folder == parent) return true;
  }
  return false;
}

// The text service's file, read whole when it is a regular file of this user's (never a link),
// or why it is not read.
// The text of the user's own regular file at `path`, and which file it was.
std::expected<SharedText, std::string> own_regular_file(const fs::path& path) {
  constexpr std::string_view not_ours = "keine Datei des Textdienstes";
  const auto fd = core::open_regular_file(path, O_NOFOLLOW);
  if (!fd && (fd.error() == EINVAL || fd.error() == EISDIR)) return std::unexpected(std::string(not_ours));
  if (!fd) return std::unexpected(std::string(std::strerror(fd.error())));
  struct stat info {};
  // Asked of the open descriptor, so owner, device and inode describe the very file that is read,
  // even if the name is given to another one meanwhile.
  const bool own = ::fstat(*fd, &info) == 0 && info.st_uid == ::geteuid();
  auto content = own ? core::read_open_file(*fd) : std::unexpected(0);
  ::close(*fd);
  if (!own) return std::unexpected(std::string(not_ours));
  if (!content) return std::unexpected(std::string(std::strerror(content.error())));
  return SharedText{.text = std::move(*content), .file = path, .device = info.st_dev, .inode = info.st_ino};
}

}  // namespace

void StartupFiles::append(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  for (const auto& path : paths) files_.push_back({.path = path});
}

void StartupFiles::append_files(std::vector<StartupFile> files) {
  std::lock_guard lock(mutex_);
  for (auto& file : files) files_.push_back(std::move(file));
}

std::vector<StartupFile> StartupFiles::take() {
  std::lock_guard lock(mutex_);
  // Taking and emptying happen under one lock, so a file goes to one caller, and one appended
  // afterwards waits for the next call.
  return std::exchange(files_, {});
}

nlohmann::ordered_json to_json(const std::vector<SkippedPath>& skipped) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : skipped) list.push_back({{"input", s.input}, {"reason", s.reason}});
  return list;
}

// With "/data" as launch folder, "a.txt" becomes "/data/a.txt" and "/b.txt" stays as it is.
// Arguments starting with "parloom:" are not joined to the folder either.
std::optional<fs::path> launch_path(std::string_view argument, const fs::path& launch_dir) {
  fs::path path(argument);
  if (path.is_absolute() || argument.starts_with("parloom:")) return path;
  if (!launch_dir.is_absolute()) return std::nullopt;
  return launch_dir / path;
}

CaptureInput check_capture_args(const std::vector<std::string>& args, const fs::path& launch_dir) {
  CaptureInput input;
  for (const auto& argument : args) {
    auto checked = check_one(argument, launch_dir);
    if (checked) {
      input.accepted.push_back(std::move(*checked));
      continue;
    }
    // An empty argument is reported as given; every other one as trimmed.
    const std::string_view trimmed = core::utf8::trim(argument);
    input.skipped.push_back(
        {trimmed.empty() ? argument : std::string(trimmed), std::move(checked.error())});
  }
  return input;
}

CaptureInput accept_capture_args(const Intake& intake, const std::vector<std::string>& args,
                                 const fs::path& launch_dir) {
  CaptureInput input = check_capture_args(args, launch_dir);
  // Without arguments nothing is delivered, so the main window is not brought up from here.
  if (!input.accepted.empty() || !input.skipped.empty()) {
    deliver(intake, startup_files(input.accepted, false), input.skipped);
  }
  return input;
}

void hand_over_files(const Intake& intake, std::vector<std::string> paths) {
  deliver(intake, startup_files(std::move(paths), false), {});
}

void hand_over_link_file(const Intake& intake, std::string path) {
  deliver(intake, startup_files({std::move(path)}, true), {});
}

void hand_over_startup_files(const Intake& intake, std::vector<StartupFile> files) {
  deliver(intake, std::move(files), {});
}

void accept_startup_argv(const Intake& intake, const Launch& launch, const SharedTextRoute& route) {
  const std::vector<std::string>& argv = launch.argv;
  // The flag is consumed even without a file after it; falling through would have it checked as a
  // path.
  if (argv.size() >= 2 && argv[1] == shared_text_flag) {
    // A relative name without a known folder names no file of the text service.
    if (argv.size() >= 3) {
      handle_shared_text_arg(intake.app, launch_path(argv[2], launch.dir).value_or(fs::path()).string(), route);
    }
    return;
  }
  // Skips argv[0], the program's name. The size test keeps begin() + 1 off an empty vector.
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  accept_capture_args(intake, args, launch.dir);
}

std::expected<SharedText, std::string> read_shared_text(const fs::path& path) {
  // rfind from 0 can match only at the start: "parloom-share.x1" passes, "my-parloom-share.x1"
  // does not. Both tests come before the file is opened.
  if (path.filename().string().rfind(shared_text_prefix, 0) != 0 || !in_shared_text_folder(path)) {
    return std::unexpected(read_failure("keine Datei des Textdienstes"));
  }
  auto shared = own_regular_file(path);
  if (!shared) return std::unexpected(read_failure(shared.error()));
  if (!core::utf8::is_valid(shared->text)) return std::unexpected(read_failure("stream did not contain valid UTF-8"));
  return shared;
}

void remove_shared_text_file(const SharedText& shared) {
  // A failure to remove it changes nothing: the text is kept elsewhere by now.
  struct stat info {};
  // The name may belong to another file by now; device and inode show whether it is still the one
  // that was read. lstat does not follow links, so a link put in its place is left alone.
  if (::lstat(shared.file.c_str(), &info) == 0 && info.st_dev == shared.device && info.st_ino == shared.inode) {
    ::unlink(shared.file.c_str());
  }
}

void push_shared_text_file(core::AppHandle& app, const fs::path& path, const SharedTextRoute& route) {
  auto shared = read_shared_text(path);
  if (shared) {
    route.push(app, std::move(*shared));
  } else {
    route.report_failure(app, "shared-text-read", "Geteilter Text", shared.error());
  }
}

void handle_shared_text_arg(core::AppHandle& app, std::string path, const SharedTextRoute& route) {
  // Without a route (a caller that set none up) the file stays where the text service left it.
  if (!route.push || !route.report_failure) return;
  try {
    // The thread outlives this call, so path and route are its own, while `app` is a reference and
    // must stay alive. std::thread throws when no thread can be started, and that is reported
    // through the same route.
    std::thread([&app, path = std::move(path), route] { push_shared_text_file(app, path, route); }).detach();
  } catch (const std::system_error&) {
    route.report_failure(app, "shared-text-read", "Geteilter Text", read_failure("kein Thread verfügbar"));
  }
}

}  // namespace parloom::capture
