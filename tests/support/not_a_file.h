// What can stand at a file's path and is no regular file: a FIFO that nobody writes to, whose
// plain open waits for a writer, and a link to the zero device, which never ends. A read that
// takes either for a file waits for ever or grows without end, so each read is tried in a child
// process of its own, with a bound on its memory and an alarm: the test hears the read's answer,
// or that the child had to be ended, and goes on in either case.
#pragma once

#include <cerrno>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace parloom::testing {

enum class NotAFile { fifo, zero_device };

inline const std::vector<NotAFile>& every_kind_of_non_file() {
  static const std::vector<NotAFile> kinds = {NotAFile::fifo, NotAFile::zero_device};
  return kinds;
}

inline std::string name_of(NotAFile kind) { return kind == NotAFile::fifo ? "a FIFO" : "/dev/zero"; }

// Puts `kind` at `path` in place of whatever stood there, making its folders.
inline void place_at(const std::filesystem::path& path, NotAFile kind) {
  std::filesystem::create_directories(path.parent_path());
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (kind == NotAFile::fifo) {
    ::mkfifo(path.c_str(), 0600);
  } else {
    std::filesystem::create_symlink("/dev/zero", path);
  }
}

// The address space this process holds now, in bytes.
inline rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `answers` in a child process that may take 512 MiB more than this one holds and is ended
// after 30 s: true when it came back and returned true there.
inline bool answers_in_a_child(const std::function<bool()>& answers) {
  const rlim_t bound = address_space_in_use() + (rlim_t{512} << 20);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit memory{bound, bound};
    ::setrlimit(RLIMIT_AS, &memory);
    ::alarm(30);
    // Whatever ends the read ends this child here, never back in the test that forked it.
    bool answered = false;
    try {
      answered = answers();
    } catch (...) {
    }
    ::_exit(answered ? 0 : 1);
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace parloom::testing
