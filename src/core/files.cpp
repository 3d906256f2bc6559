/*
 * Reads, writes and cleans up files with POSIX calls, handing failures back as errno numbers or
 * the system's text for them. Whole-file replacements meet in write_file_atomically, which fills a
 * temporary beside the target and renames it over; its callers settle the folder, the links and
 * the mode first. Reads by path go through open_regular_file, which turns away folders, FIFOs and
 * devices. Error text comes from errno, so it is taken before a close or unlink can change it.
 * Temporaries that an interrupted write left are recognised by the name temporary_prefix gave
 * them.
 */
#include "core/files.h"

#include "core/temp_dir.h"
#include "core/utf8.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parloom::core {
namespace {

// Must be called straight after the call that failed, since a later one may overwrite errno.
std::string system_text() { return std::strerror(errno); }

}  // namespace

bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

// One write may take only part of the data, so the loop goes on with what is left. On false errno
// holds the reason, and part of the data may have been written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `fd` must be open for reading and writing and stand at the end of the file, whose size is
// `size_before`. The result is the new size. `line` is written as given, so a line feed at its end
// is the caller's to supply.
std::expected<off_t, int> append_line(int fd, std::string_view line, off_t size_before, bool durable) {
  // An empty file counts as ending in a line feed, so nothing is put before its first line.
  char last = '\n';
  if (size_before > 0) {
    const ssize_t n = ::pread(fd, &last, 1, size_before - 1);
    if (n != 1) return std::unexpected(n < 0 ? errno : EIO);
  }
  std::string data;
  // Closes a last line that was left open, so the new one does not run into it. With 10 bytes
  // ending in "x", the line "ab" and its line feed add 4 bytes, and the result is 14.
  if (last != '\n') data.push_back('\n');
  data.append(line);
  bool written = write_all(fd, data);
  if (written && durable) written = ::fdatasync(fd) == 0;
  if (written) return size_before + static_cast<off_t>(data.size());
  const int error = errno;
  // Takes a half-written line off again. The error was saved above because ftruncate may change
  // errno.
  static_cast<void>(::ftruncate(fd, size_before));
  return std::unexpected(error);
}

// The caller owns the descriptor it gets and closes it. `flags` are added to the open, and an
// error is an errno number.
std::expected<int, int> open_regular_file(const std::filesystem::path& path, int flags) {
  // Without O_NONBLOCK the open of a FIFO would wait for a writer; a regular file reads the same.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags);
  if (fd < 0) return std::unexpected(errno);
  struct stat info {};
  int refusal = 0;
  // The open descriptor is asked, not the path, so the answer holds for the very file that will be
  // read.
  if (::fstat(fd, &info) != 0) {
    refusal = errno;
  } else if (!S_ISREG(info.st_mode)) {
    refusal = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  if (refusal == 0) return fd;
  ::close(fd);
  return std::unexpected(refusal);
}

// Reads from the descriptor's present position to the end and leaves it open. More than `max_size`
// bytes give EFBIG, never a shortened text.
std::expected<std::string, int> read_open_file(int fd, std::size_t max_size) {
  struct stat info {};
  // A size the file tells is only a first guess: /proc tells none, and a file may grow meanwhile.
  if (::fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > max_size) {
    return std::unexpected(EFBIG);
  }
  std::string content;
  if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The content never exceeds `max_size`, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a piece of 3 is refused.
    if (static_cast<std::size_t>(n) > max_size - content.size()) return std::unexpected(EFBIG);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// `content` is empty after any failure, and errno then holds the reason, which read_text_file
// turns into text. Only a file that does not exist is `missing`; a folder or a file over the limit
// is `unreadable`.
ReadOutcome read_file(const std::filesystem::path& path, std::string& content, std::size_t max_size) {
  content.clear();
  const auto fd = open_regular_file(path);
  if (!fd) {
    errno = fd.error();
    return fd.error() == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable;
  }
  auto read = read_open_file(*fd, max_size);
  ::close(*fd);
  if (!read) {
    errno = read.error();  // for callers that report the reason
    return ReadOutcome::unreadable;
  }
  content = std::move(*read);
  return ReadOutcome::ok;
}

std::expected<std::string, TextReadError> read_text_file(const std::filesystem::path& path) {
  std::string content;
  const ReadOutcome outcome = read_file(path, content);
  if (outcome != ReadOutcome::ok) return std::unexpected(TextReadError{outcome, system_text()});
  if (!utf8::is_valid(content)) return std::unexpected(TextReadError{ReadOutcome::unreadable, std::string(not_utf8_text)});
  return content;
}

// The leading dot hides the file in listings. For "a.json" this gives ".a.json.tmp-", to which the
// writer adds six characters.
std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // In the target's own folder, because rename cannot move a file to another file system.
  std::string temp = (dir / (temporary_prefix(target) + "XXXXXX")).string();
  // mkostemp creates the file exclusively and readable by the owner only.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text());
  // Serves the failures while `fd` is still open. The text is taken first, as close and unlink may
  // change errno.
  const auto fail = [&]() -> std::expected<void, std::string> {
    std::string error = system_text();
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  if (!write_all(fd, content)) return fail();
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail();
  [[maybe_unused]] const int chmod_rc = ::fchmod(fd, mode);  // best effort, as any chmod after a write
  // A failed close is not passed to `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    std::string error = system_text();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // The rename swaps old for new in one step: a reader finds one or the other whole. If `target`
  // is itself a link, the link is replaced, which is why write_file_through_links resolves it
  // first.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = system_text();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> link_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  // Follow the chain of links by hand: the last one may name a file that does not exist yet.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) break;
    const auto next = std::filesystem::read_symlink(target, ec);
    if (ec) return std::unexpected(ec.message());
    // A relative link counts from the folder that holds it: "/a/b" pointing to "c" leads to
    // "/a/c".
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

std::expected<void, std::string> write_file_through_links(const std::filesystem::path& path,
                                                          std::string_view content, mode_t mode) {
  const auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  return write_file_atomically(*target, content, mode);
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  // The ancestors are made only when they are missing: this runs before every write into the folder.
  int made = ::mkdir(dir.c_str(), 0700);
  if (made != 0 && errno == ENOENT && dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    made = ::mkdir(dir.c_str(), 0700);
  }
  // EEXIST also stands for a file of that name, so the stat below finds out what is there. It
  // follows links, and a link to a folder is accepted.
  if (made != 0 && errno != EEXIST) return std::unexpected(system_text());
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(system_text());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
  // Best effort, as the settings file's own 0600: a folder that stays open still takes the files.
  if ((info.st_mode & 07777) != 0700) static_cast<void>(::chmod(dir.c_str(), 0700));
  return {};
}

std::expected<void, std::string> write_data_file(const std::filesystem::path& path, std::string_view content) {
  // Its own error is the write's: the folder is missing or no folder.
  static_cast<void>(make_private_dir(path.parent_path()));
  return write_file_through_links(path, content, 0644);
}

std::expected<void, std::string> replace_file_in_place(const std::filesystem::path& path,
                                                       std::string_view content) {
  const auto target = link_target(path);
  if (!target) return std::unexpected(target.error());
  mode_t mode = 0644;
  struct stat st {};
  // An existing file keeps its permission bits, which the rename would otherwise replace with
  // those of the temporary; a new file gets 0644.
  if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
  return write_file_atomically(*target, content, mode);
}

// Tries name(1), name(2) and so on until one is free, and returns the path it made. `name` should
// give a different name for each number, since a taken one is only passed over.
std::expected<std::filesystem::path, std::string> create_new_file(const std::filesystem::path& dir,
                                                                  const std::function<std::string(int)>& name,
                                                                  std::string_view content, mode_t mode) {
  for (int n = 1; n <= 100000; ++n) {
    const std::filesystem::path path = dir / name(n);
    // O_EXCL makes the test and the creation one step, so two callers cannot both get the same
    // name. The file stays private until its content is complete and fchmod sets `mode`.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(system_text());
    }
    const bool written = write_all(fd, content) && ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0;
    // An empty text means success from here on. A failed close is reported only if no earlier
    // error is held.
    std::string error = written ? std::string() : system_text();
    if (::close(fd) != 0 && written) error = system_text();
    if (!error.empty()) {
      ::unlink(path.c_str());
      return std::unexpected(error);
    }
    return path;
  }
  errno = EEXIST;
  return std::unexpected(system_text());
}

void release_reservation(const std::filesystem::path& path) {
  struct stat info {};
  // Only a regular file that is still empty goes: one that has been filled since, or a link put in
  // its place, stays.
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) ::unlink(path.c_str());
}

// The first name carries no number: "a" and ".txt" give "a.txt", then "a-2.txt", "a-3.txt".
std::function<std::string(int)> numbered_names(std::string stem, std::string extension) {
  return [stem = std::move(stem), extension = std::move(extension)](int n) {
    return n == 1 ? stem + extension : stem + "-" + std::to_string(n) + extension;
  };
}

TempFile::~TempFile() {
  // An empty path means that there is no file to delete.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<std::filesystem::path, std::string> create_private_dir(const std::filesystem::path& parent,
                                                                     std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the name it chose into `pattern` and makes the folder for the owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_text());
  return std::filesystem::path(pattern);
}

std::expected<TempFile, std::string> create_temp_file(std::string_view prefix, std::string_view suffix,
                                                      std::string_view content) {
  return create_temp_file_in(temp_dir(), prefix, suffix, content);
}

// The TempFile returned owns the file and deletes it when it goes. On failure nothing is left
// behind.
std::expected<TempFile, std::string> create_temp_file_in(const std::filesystem::path& dir, std::string_view prefix,
                                                         std::string_view suffix, std::string_view content) {
  std::string name = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps opens with O_CREAT | O_EXCL and mode 0600, so no existing entry is ever used.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text());
  const bool written = write_all(fd, content);
  const std::string error = written ? std::string() : system_text();
  // The close comes first in the condition, so the descriptor is closed even when the write
  // failed.
  if (::close(fd) != 0 && written) {
    const std::string close_error = system_text();
    ::unlink(name.c_str());
    return std::unexpected(close_error);
  }
  if (!written) {
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  return TempFile(name);
}

namespace {

bool is_removable_temporary(const std::filesystem::directory_entry& entry,
                            const std::function<bool(std::string_view)>& left_by) {
  std::error_code ec;
  return left_by(entry.path().filename().string()) && entry.is_regular_file(ec);
}

// The temporaries in `dir` whose name `left_by` says a write left behind.
void remove_temporaries(const std::filesystem::path& dir, const std::function<bool(std::string_view)>& left_by) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (is_removable_temporary(entry, left_by)) std::filesystem::remove(entry, ec);
  }
}

// What mkostemp makes of temporary_prefix(target) + "XXXXXX", for any target.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view marker = ".tmp-";
  const auto at = name.rfind(marker);
  // `at` above 1 asks for a target name between the dot and the marker. ".a.tmp-" and six
  // characters fit, with `at` 2 and 2 + 5 + 6 = 13 in all; ".tmp-" and six do not.
  return name.starts_with('.') && at != std::string_view::npos && at > 1 && name.size() == at + marker.size() + 6;
}

}  // namespace

// Cleans up for one target in its own folder, without going deeper. A write of it still under way
// has such a temporary too, so none may be running.
void remove_stale_temporaries(const std::filesystem::path& target) {
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporary_prefix(target);
  remove_temporaries(dir, [&](std::string_view name) { return name.starts_with(prefix); });
}

void remove_stale_temporaries_under(const std::filesystem::path& dir) {
  std::error_code ec;
  // Removing an entry does not disturb the walk over the folder that held it.
  std::filesystem::recursive_directory_iterator walk(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  // An error in opening the folder or in stepping on ends the walk quietly, with what was removed
  // so far.
  for (const std::filesystem::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
    if (is_removable_temporary(*walk, is_temporary_name)) std::filesystem::remove(walk->path(), ec);
    // A file that could not be removed must not end the walk, whose condition tests the same
    // error.
    ec.clear();
  }
}

// The file is hashed piece by piece, so its size does not matter to memory. The result is 64
// lower-case hex digits.
std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  const auto read = read_file_in_chunks(path, [&state](std::string_view piece) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  });
  if (!read) return std::unexpected(read.error());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

// `take` gets the pieces in order, each at most 1 MiB. The buffer is used again for the next one,
// so a piece is valid only during its call. If a read fails later, `take` has already had the
// pieces before it.
std::expected<void, std::string> read_file_in_chunks(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view)>& take) {
  const auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::string(std::strerror(opened.error())));
  const int fd = *opened;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string error = system_text();
      ::close(fd);
      return std::unexpected(error);
    }
    take(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return {};
}

}  // namespace parloom::core
