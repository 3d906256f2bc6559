#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "app/lib.h"
#include "app/menubar.h"
#include "app/state.h"
#include "capture/history.h"
#include "capture/inbox.h"
#include "core/files.h"
#include "core/notify.h"
#include "core/serial_queue.h"
#include "core/utf8.h"

namespace parloom::lib {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view link_prefix = "parloom://";
constexpr int collision_bound = 1000;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The negative value lets decode_bytes tell a non-digit from the digit 0.
  return -1;
}

// Percent escapes decoded to raw bytes; "+" becomes a space only in query components.
std::string decode_bytes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the "%"; otherwise the "%" stays as it is, as in "50%"
    // or "%zz".
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // One escape gives one byte, which may be just part of a character: "%C3%A4" gives two bytes
      // that together are "ä". UTF-8 can therefore be judged only once the whole text is decoded.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded %26 or %3D stays inside its value. Keys
// become text, but values stay raw bytes so that push_link_file can still see invalid UTF-8 in a
// path. For example, "q=a%26b&q=c+d&x" gives q the value "c d" and x an empty one.
std::map<std::string, std::string, std::less<>> query_values(std::string_view query) {
  std::map<std::string, std::string, std::less<>> values;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Without a further "&" the rest must become empty: npos + 1 wraps to 0, and substr(0) would
    // return the same piece forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    values[percent_decode(key)] = decode_bytes(value, true);  // the last occurrence wins
  }
  return values;
}

// The value's bytes as they were encoded; empty when absent.
std::string bytes_of(const std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

std::string value_of(const std::map<std::string, std::string, std::less<>>& values, std::string_view key) {
  // Fits text such as a question, where U+FFFD may stand for bad bytes; a path is read with
  // bytes_of instead.
  return std::string(core::utf8::trim(core::utf8::lossy(bytes_of(values, key))));
}

bool is_regular(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file passes; folders, devices, pipes and
  // missing paths do not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A path that is not valid UTF-8, given or reached through links, is not taken: as text it would
// name another file, or none.
void push_link_file(core::ipc::Context context, const std::string& bytes) {
  if (!core::utf8::is_valid(bytes)) return;
  const std::string path(core::utf8::trim(bytes));
  if (path.empty() || !is_regular(path)) return;
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !core::utf8::is_valid(canonical.native())) return;
  // The resolved path is absolute, so it no longer depends on the working directory.
  capture::hand_over_link_file(intake(context), canonical.string());
}

std::string text_of(const fs::path& path) { return core::utf8::lossy(path.string()); }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as taken. An error other
  // than "not found" gives another type and counts as taken too.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

std::uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives 0 instead of a huge unsigned number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// The names a copy may take, in the order they are tried: the file's own name, "{stem} (1){ext}"
// to "{stem} (1000){ext}", and one with the time in nanoseconds.
class InboxNames {
 public:
  // The split is at the last dot: "archive.tar.gz" becomes "archive.tar (1).gz". Invalid bytes
  // turn into U+FFFD, so the copy's name is valid UTF-8 even when the source's is not.
  explicit InboxNames(const fs::path& source)
      : name_(text_of(source.filename())),
        stem_(text_of(source.filename().stem())),
        ext_(text_of(source.filename().extension())) {}

  // The next name, or none after the last one.
  std::optional<std::string> next() {
    // The counter lives in the object, so a search resumed after losing a name goes on with the
    // next number. That limits one copy to 1002 names: the plain one, 1 to 1000, and the one with
    // the time.
    const int n = n_++;
    if (n == 0) return name_;
    if (n <= collision_bound) return stem_ + " (" + std::to_string(n) + ")" + ext_;
    if (n == collision_bound + 1) {
      return stem_ + " (" + std::to_string(n) + "-" + std::to_string(nanos_since_epoch()) + ")" + ext_;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  std::string stem_;
  std::string ext_;
  int n_ = 0;
};

std::string system_text(int error) { return std::strerror(error); }

constexpr const char* collision_text =
    "Inbox-Kollisionsschranke (1000) ueberschritten, auch Zeitstempel-Fallback kollidiert";

// The next name nobody holds in the inbox; `last` keeps the last name looked at.
std::optional<std::string> next_free_name(InboxNames& names, const fs::path& inbox, std::string& last) {
  while (auto name = names.next()) {
    // Set before the check, so the error can still name a path once the names have run out.
    last = *name;
    if (!entry_exists(inbox / *name)) return name;
  }
  return std::nullopt;
}

// Copies the whole content of `source` into the open file `out`; the system's error on failure.
std::optional<int> copy_content(const fs::path& source, int out) {
  const auto opened = core::open_regular_file(source);
  if (!opened) return opened.error();
  const int in = *opened;
  std::optional<int> failure;
  char buffer[1 << 16];
  while (!failure) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    // EINTR means a signal came before any data was read, so the loop tries again; other errors
    // end it through the failure value.
    if (n < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    if (!core::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) failure = errno;
  }
  // mkostemp creates the copy with mode 0600. The mask takes over the source's bits without write
  // permission for group and others: 0664 becomes 0644.
  struct stat info {};
  // The inbox is a folder other accounts may enter: nobody else may change the copy before its push.
  if (!failure && ::fstat(in, &info) == 0) ::fchmod(out, info.st_mode & 0755);
  // Runs before the copy gets its visible name, so a write error the system reports late still
  // stops it.
  if (!failure && ::fsync(out) != 0) failure = errno;
  ::close(in);
  return failure;
}

core::SerialQueue& open_requests() {
  // One queue for the whole process, created at first use; two queues could copy at the same time.
  static core::SerialQueue queue;
  return queue;
}

}  // namespace

std::string percent_decode(std::string_view text) { return core::utf8::lossy(decode_bytes(text, true)); }

void handle_deep_link(core::ipc::Context context, std::string_view link) {
  if (link.size() <= link_prefix.size() || !link.starts_with(link_prefix)) return;
  const std::string_view rest = link.substr(link_prefix.size());
  const auto question_mark = rest.find('?');
  std::string_view route = rest.substr(0, question_mark);
  const std::string_view query =
      question_mark == std::string_view::npos ? std::string_view() : rest.substr(question_mark + 1);
  while (route.ends_with('/')) route.remove_suffix(1);
  if (route.empty()) return;
  const auto values = query_values(query);
  if (route == "ask") {
    const std::string question = value_of(values, "q");
    if (question.empty()) return;
    menubar::open_overlay(context.app);
    context.app.emit_all("deep-link-ask", {{"question", question}});
  } else if (route == "push") {
    push_link_file(context, bytes_of(values, "path"));
  }
}

void dispatch_deep_link(core::ipc::Context context, std::string link) {
  // The task owns the string because handle_deep_link takes a mere view and may run after this
  // function has returned.
  context.app.run_on_ui([context, link = std::move(link)] { handle_deep_link(context, link); });
}

nlohmann::json take_startup_files(capture::StartupFiles& files) {
  auto list = nlohmann::json::array();
  for (auto& file : files.take()) {
    nlohmann::json entry = {{"path", std::move(file.path)}, {"from_link", file.from_link}};
    // Written only when set, so a reader must take a missing "confirm" as false.
    if (file.confirm) entry["confirm"] = true;
    if (file.gbrain) entry["gbrain"] = std::move(*file.gbrain);
    list.push_back(std::move(entry));
  }
  return list;
}

std::optional<fs::path> local_file_path(std::string_view url) {
  constexpr std::string_view scheme = "file://";
  if (url.size() < scheme.size() || core::utf8::ascii_lower(url.substr(0, scheme.size())) != scheme) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = core::utf8::ascii_lower(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return fs::path(decode_bytes(rest, false));
}

std::expected<fs::path, CopyError> copy_into_inbox(const fs::path& inbox, const fs::path& source) {
  const std::string source_text = text_of(source);
  const auto failed = [&](const fs::path& destination, std::string error) {
    return std::unexpected(CopyError{source_text, text_of(destination), std::move(error)});
  };
  InboxNames names(source);
  std::string last;
  // Looked for before anything is written, so running out of names leaves no hidden file behind.
  std::optional<std::string> name = next_free_name(names, inbox, last);
  if (!name) return failed(inbox / last, collision_text);
  // A leading dot keeps the watcher away from the half-written copy.
  std::string hidden = (inbox / ".parloom-copy-XXXXXX").string();
  // mkostemp replaces the six X in place, so the string must be writable and end in them. The
  // hidden file lies in the inbox itself because a hard link cannot cross file systems.
  const int out = ::mkostemp(hidden.data(), O_CLOEXEC);
  if (out < 0) return failed(inbox / *name, system_text(errno));
  const auto failure = copy_content(source, out);
  ::close(out);
  // A failed copy skips the loop with the name still set, which the error return after it relies
  // on. Otherwise the loop ends without returning only when no name is left.
  while (!failure && name) {
    const fs::path destination = inbox / *name;
    // A link never replaces anything: a name taken meanwhile fails, and the next free one is tried.
    if (::link(hidden.c_str(), destination.c_str()) == 0) {
      ::unlink(hidden.c_str());
      return destination;
    }
    if (errno != EEXIST) {
      // Saved first, because unlink may overwrite errno.
      const int error = errno;
      ::unlink(hidden.c_str());
      return failed(destination, system_text(error));
    }
    name = next_free_name(names, inbox, last);
  }
  ::unlink(hidden.c_str());
  if (failure) return failed(inbox / *name, system_text(*failure));
  return failed(inbox / last, collision_text);
}

void surface_inbox_unavailable(core::AppHandle& app, std::string_view error,
                               const std::vector<std::string>& urls) {
  std::string label;
  for (const auto& url : urls) {
    const auto path = local_file_path(url);
    if (!path) continue;
    const fs::path name = path->filename();
    if (!label.empty()) label += ", ";
    // A path ending in "/" has an empty filename, so "/tmp/docs/" is shown in full.
    label += text_of(name.empty() ? *path : name);
  }
  // Reached when no URL names a local path; the message would otherwise begin without a subject.
  if (label.empty()) label = "Uebergebene(s) Dokument(e)";
  // One event stands for the whole request, however many URLs it has, while a failed copy gets an
  // event of its own.
  const nlohmann::json event = {{"event", "failed"}, {"method", "odoc"}, {"error", std::string(error)}};
  history::append(event, nullptr, "");
  notify::notify(app, "Parloom",
                 label + " konnte(n) nicht in die Inbox uebernommen werden: " + std::string(error), true);
}

void surface_inbox_copy_failure(core::AppHandle& app, const CopyError& failure) {
  const std::string name = text_of(fs::path(failure.source).filename());
  const nlohmann::json event = {{"event", "failed"},
                                {"file", text_of(fs::path(failure.source))},
                                {"name", name},
                                {"method", "odoc"},
                                {"error", failure.error}};
  history::append(event, nullptr, "");
  notify::notify(app, "Parloom",
                 "Datei „" + name + "\" konnte nicht in die Inbox kopiert werden (" + failure.error + ")",
                 true);
}

void handle_open_request(core::ipc::Context context, const std::vector<std::string>& urls) {
  const auto inbox = inbox::inbox_path();
  if (!inbox) {
    surface_inbox_unavailable(context.app, inbox.error(), urls);
  } else {
    for (const auto& url : urls) {
      const auto path = local_file_path(url);
      // Other URLs, folders and missing files are passed over without a message.
      if (!path || !is_regular(*path)) continue;
      // A failed copy is reported and the loop goes on, so one bad file does not hold back the
      // rest.
      if (auto copied = copy_into_inbox(*inbox, *path); !copied) {
        surface_inbox_copy_failure(context.app, copied.error());
      }
    }
  }
  // Shown for every request, also one whose URLs were all skipped.
  menubar::show_or_create_main(context.app);
}

void open_request(core::ipc::Context context, std::vector<std::string> urls) {
  // The URLs move into the task, which may run after this call has returned.
  open_requests().post([context, urls = std::move(urls)] { handle_open_request(context, urls); });
}

void reopen(core::AppHandle& app) { menubar::show_or_create_main(app); }

std::vector<core::ipc::Command> intake_commands() {
  return {
      {"take_startup_files", core::ipc::Mode::sync, false,
       [](const core::ipc::Args&, core::ipc::Context& c) -> core::ipc::Answer {
         return take_startup_files(*c.state.startup_files);
       }},
  };
}

}  // namespace parloom::lib
