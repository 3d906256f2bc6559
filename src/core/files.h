// Whole-file reads and writes. Files the application owns are replaced whole: the new content goes to a fresh file beside the
// target, which is then renamed over it. A reader sees the old file or the new one, never a
// half-written one, and a failed write leaves the old file as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace parloom::core {

// Writes all of `data` to `fd`, retrying short writes; false on an error (errno tells which).
bool write_all(int fd, std::string_view data);

// Appends `line`, one whole line with its line feed, to `fd` (opened for reading and appending,
// `size_before` bytes long), on the disk too when `durable`. It goes on a line of its own: a
// power loss or a kill inside a write can leave a last line without its line feed (part of a
// line, or a run of zero bytes), and a line appended to it would be lost with it, so a line feed
// goes first then. A failed or short write cuts the file back to `size_before`, so that no part
// of it stays. The file's size after the line, or the error number.
std::expected<off_t, int> append_line(int fd, std::string_view line, off_t size_before, bool durable = false);

// A regular file, following links; false for a folder, a missing path or one that cannot be
// looked at.
bool is_file(const std::filesystem::path& path);

enum class ReadOutcome { ok, missing, unreadable };

// The most a whole-file read takes in. Whatever stands at a path Parloom reads may be another's
// (a client's configuration, a record in a shared folder): a file past this is refused unread.
inline constexpr std::size_t max_read_size = std::size_t{256} << 20;

// Opens `path` (links followed, plus `flags`) for reading only when it is a regular file, and
// never waits on what stands there: a FIFO opens without a writer and a device is let go
// unread. The descriptor, close-on-exec; or the error number: ENOENT when nothing is there,
// EISDIR for a folder, EINVAL for anything else that is no regular file.
std::expected<int, int> open_regular_file(const std::filesystem::path& path, int flags = 0);

// Reads a whole file, a regular one of at most `max_size` bytes; `missing` only when no such file
// exists, `unreadable` for every other failure (no permission, a folder, a FIFO or a device in its
// place, EFBIG for a larger file, a read error), with errno telling which.
ReadOutcome read_file(const std::filesystem::path& path, std::string& content, std::size_t max_size = max_read_size);

// The rest of the open file `fd` up to its end, at most `max_size` bytes; the error number
// otherwise (EFBIG past the bound).
std::expected<std::string, int> read_open_file(int fd, std::size_t max_size = max_read_size);

// Prefix of the temporary files beside the target; a crash can leave one behind.
// A whole file read as text: its bytes when they are valid UTF-8. The error carries the outcome
// (`missing` only when no such file exists) and the system's description of the failure, or
// `not_utf8_text`.
struct TextReadError {
  ReadOutcome outcome;
  std::string text;
};
inline constexpr std::string_view not_utf8_text = "Datei ist kein gültiges UTF-8";
std::expected<std::string, TextReadError> read_text_file(const std::filesystem::path& path);

std::string temporary_prefix(const std::filesystem::path& target);

// Writes `content` to `target` atomically. The new file carries `mode` from its creation. Whatever
// entry `target` names is replaced, a link too, never followed. The error is the system's
// description of what failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view content, mode_t mode);

// The file a chain of symbolic links at `path` ends in, which need not exist yet; `path` itself
// when it is no link. The error is the system's description of a link that cannot be read.
std::expected<std::filesystem::path, std::string> link_target(const std::filesystem::path& path);

// A file of the application's own that the user may have linked elsewhere (a dotfiles folder):
// written atomically as `write_file_atomically` does, but beside the file the links end in and
// renamed over that one, so the links stay and keep naming the new content.
std::expected<void, std::string> write_file_through_links(const std::filesystem::path& path,
                                                          std::string_view content, mode_t mode);

// Makes `dir` when it is missing (missing ancestors with the default permissions) and makes it
// private, 0700, also when it was there already. The system's error text when it cannot be
// made; a failed permission change is no error.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// A data file of the application's own (mode 0644), written through links after its parent
// folder, the data folder, was made private as `make_private_dir` makes it. A folder that cannot
// be made shows as the write's error.
std::expected<void, std::string> write_data_file(const std::filesystem::path& path, std::string_view content);

// Replaces a file that belongs to another program (a client's configuration) the same way, with
// its mode kept; a new file gets 0644.
std::expected<void, std::string> replace_file_in_place(const std::filesystem::path& path,
                                                       std::string_view content);

// A new file in `dir` under the first of the names `name(1)`, `name(2)`, … that no entry holds,
// not even a dangling link: created exclusively, so a file that appears meanwhile is never
// replaced. It holds `content` and `mode` on return; the path, or the system's description of
// what failed (nothing is left behind then).
std::expected<std::filesystem::path, std::string> create_new_file(const std::filesystem::path& dir,
                                                                  const std::function<std::string(int)>& name,
                                                                  std::string_view content, mode_t mode);

// Removes a name reserved by `create_new_file` (empty) for a program that was to write it, when
// nothing was written: only that empty regular file goes; whatever else is at the name now is
// not ours to remove.
void release_reservation(const std::filesystem::path& path);

// The names `stem` + `extension`, then `stem`-2 + `extension`, -3 and on, for `create_new_file`.
std::function<std::string(int)> numbered_names(std::string stem, std::string extension);

// A private work file, removed when its owner lets go of it.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A work file in `dir`: created new and exclusive, mode 0600, named `prefix`, random characters
// and `suffix`, never through an entry that exists already (a name someone else holds, a link, a
// FIFO, is neither opened nor touched). Holds `content` on return; or the system's description of
// what failed.
std::expected<TempFile, std::string> create_temp_file_in(const std::filesystem::path& dir, std::string_view prefix,
                                                         std::string_view suffix, std::string_view content);

// The same in the system temporary directory.
std::expected<TempFile, std::string> create_temp_file(std::string_view prefix, std::string_view suffix,
                                                      std::string_view content);

// A new folder in `parent` named `prefix` and random characters, mode 0700, made by this call
// alone (never one that exists already); or the system's description of what failed.
std::expected<std::filesystem::path, std::string> create_private_dir(const std::filesystem::path& parent,
                                                                     std::string_view prefix);

// The SHA-256 of a whole file as lower-case hex, read in pieces (a model is hundreds of MB); or
// the system's description of what failed.
std::expected<std::string, std::string> sha256_hex_of_file(const std::filesystem::path& path);

// Removes temporary files that an interrupted write left beside `target`.
void remove_stale_temporaries(const std::filesystem::path& target);

// The same for every file written by a rename in `dir` and in every folder below it (a link to a
// folder is not followed): the tree must be the application's own, and no write may be under
// way in it.
void remove_stale_temporaries_under(const std::filesystem::path& dir);

// Hands the whole file, a regular one, to `take` piece by piece, in order, without holding it in
// memory; or the system's description of what failed (after the pieces read until then).
std::expected<void, std::string> read_file_in_chunks(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view)>& take);

}  // namespace parloom::core
