/*
 * Holds the file readers to one contract: a regular file within the size bound is read whole,
 * while a missing path, a directory, a fifo, a device or an oversized file comes back as an error.
 * A table wraps the readers as refusal checks, so that one loop can put them all through the same
 * paths. The other tests compare each outcome with the errno left behind.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json_text.h"
#include "support/not_a_file.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  std::function<bool(const fs::path&)> refuses;  // true: an error came back, nothing was read
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"read_file",
       [](const fs::path& path) {
         std::string content;
         return read_file(path, content) == ReadOutcome::unreadable && content.empty();
       }},
      {"read_text_file", [](const fs::path& path) { return !read_text_file(path); }},
      {"read_json_object", [](const fs::path& path) { return !read_json_object(path); }},
      {"read_file_in_chunks",
       [](const fs::path& path) {
         // A reader that hands over some chunks and then fails has not refused the file, so took
         // must stay false.
         bool took = false;
         return !read_file_in_chunks(path, [&](std::string_view) { took = true; }) && !took;
       }},
      {"sha256_hex_of_file", [](const fs::path& path) { return !sha256_hex_of_file(path); }},
  };
  return all;
}

// Whatever stands at a path, each reader answers at once, and only a regular file is read.
TEST(FileReads, AFifoOrADeviceAtThePathIsAnErrorAtOnce) {
  const testing::TempHome home;
  const fs::path path = home.path() / "Library/Application Support/de.halvard.parloom/record.json";
  for (const auto kind : testing::every_kind_of_non_file()) {
    testing::place_at(path, kind);
    for (const Reader& reader : readers()) {
      // Opening or reading a fifo without a writer can block for good, so the call runs in a child
      // and a hanging reader cannot hang the tests.
      EXPECT_TRUE(testing::answers_in_a_child([&] { return reader.refuses(path); })) << reader.name << " at " << testing::name_of(kind);
    }
  }
  fs::remove(path);
  // The counterpart to the loop above, which a reader that refuses everything would pass too. The
  // content is a JSON object so that read_json_object accepts it as well.
  home.write(fs::relative(path, home.path()), "{\"a\": 1}");
  for (const Reader& reader : readers()) EXPECT_FALSE(reader.refuses(path)) << reader.name << " reads a regular file";
}

TEST(FileReads, WhatIsNoRegularFileTellsWhy) {
  const testing::TempHome home;
  const fs::path fifo = home.path() / "fifo";
  testing::place_at(fifo, testing::NotAFile::fifo);
  const struct {
    fs::path path;
    int error;
  } cases[] = {{home.path() / "missing", ENOENT}, {home.path(), EISDIR}, {fifo, EINVAL}, {"/dev/null", EINVAL}};
  for (const auto& c : cases) {
    const auto opened = open_regular_file(c.path);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error) << c.path;
    if (opened) ::close(*opened);
    std::string content;
    const ReadOutcome outcome = read_file(c.path, content);
    // Saved before the expectations, whose own calls could overwrite errno.
    const int error = errno;
    EXPECT_EQ(outcome, c.error == ENOENT ? ReadOutcome::missing : ReadOutcome::unreadable) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

// A file larger than the bound is refused before it is read: a sparse one takes no disk.
TEST(FileReads, AFileBeyondTheBoundIsRefusedUnread) {
  const testing::TempHome home;
  const fs::path path = home.write("small.txt", "0123456789");
  std::string content;
  // The bound itself is still allowed: ten bytes pass with a bound of 10 and are refused with 9.
  EXPECT_EQ(read_file(path, content, 10), ReadOutcome::ok);
  EXPECT_EQ(content, "0123456789");
  EXPECT_EQ(read_file(path, content, 9), ReadOutcome::unreadable);
  const int error = errno;
  EXPECT_EQ(error, EFBIG);

  const fs::path sparse = home.path() / "sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // One byte past max_read_size, which applies to the reads below because they pass no bound of
  // their own.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(max_read_size) + 1), 0);
  ::close(fd);
  const ReadOutcome outcome = read_file(sparse, content);
  const int sparse_error = errno;
  EXPECT_EQ(outcome, ReadOutcome::unreadable);
  EXPECT_EQ(sparse_error, EFBIG);
  EXPECT_TRUE(content.empty());
  const auto text = read_text_file(sparse);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, std::strerror(EFBIG));
}

// The kernel's own tables tell no size; they are read to their end all the same.
TEST(FileReads, FilesThatTellNoSizeAreReadWhole) {
  std::string content;
  ASSERT_EQ(read_file("/proc/self/stat", content), ReadOutcome::ok);
  EXPECT_EQ(content.back(), '\n');
  // The first field is the process's own id, so the beginning is checked as well as the final
  // newline.
  EXPECT_EQ(content.substr(0, content.find(' ')), std::to_string(::getpid()));
}

}  // namespace
}  // namespace parloom::core
