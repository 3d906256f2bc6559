// The one way Parloom starts a child process: an argv vector (never a shell string), the program
// looked up on the child's own PATH, the child in a process group of its own, its output drained
// while its input is fed, a time limit that ends the whole group, and the child always reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/environment.h"

namespace parloom::core {

enum class Stream {
  null,  // /dev/null
  pipe,  // a pipe to Parloom
};

struct ProcessSpec {
  std::vector<std::string> argv;
  // The child's whole environment; the program is looked up on its PATH. Unset: this process's.
  std::optional<Environment> environment;
  std::optional<std::filesystem::path> working_directory;
  Stream stdin_stream = Stream::null;
  Stream stdout_stream = Stream::pipe;
  Stream stderr_stream = Stream::pipe;
};

struct SpawnError {
  std::string message;  // "<program>: <system text>"
  int error_number = 0;
};

struct ExitStatus {
  std::optional<int> code;  // set when the child exited on its own
  int signal = 0;           // the signal that ended it otherwise
  bool success() const { return code == 0; }
};

// A running child. Owns the parent's ends of its pipes; the destructor kills an unreaped child's
// process group and reaps it, so no child outlives its owner as a zombie.
class ChildProcess {
 public:
  static std::expected<ChildProcess, SpawnError> spawn(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Writes all of `data` to the child's stdin (blocking); false when the child closed it.
  bool write_stdin(std::string_view data);
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // SIGKILL to the child's whole process group.
  void kill_group();
  // Waits for the child to end and reaps it. Repeated calls answer the same status.
  ExitStatus wait();
  // Reaps the child if it has ended; nothing when it still runs.
  std::optional<ExitStatus> try_wait();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;

  friend struct ChildAccess;
};

struct RunOptions {
  std::optional<std::string> input;  // fed to stdin, then closed; unset: stdin is /dev/null
  std::optional<std::chrono::milliseconds> time_limit;
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;  // raw bytes; decode with utf8::lossy
  std::string err;
  bool success() const { return !timed_out && status.success(); }
};

// Runs a child to its end. stdout and stderr are drained together while stdin is fed, so neither
// side can stall the other. After the time limit the whole process group is killed and reaped.
std::expected<RunResult, SpawnError> run(ProcessSpec spec, const RunOptions& options = {});

// Starts a child that nobody waits for (its streams should be null). A waiter of its own reaps it
// when it ends, and ends its process group after `limit`, so it can neither linger as a zombie nor
// run forever. Its pid, or the error when it cannot be started.
std::expected<pid_t, SpawnError> spawn_detached(const ProcessSpec& spec, std::chrono::milliseconds limit);

// How many children this process has started so far; benchmarks and tests read it to show that
// a path starts none.
std::uint64_t spawned_processes();

// Looks a program up the way the child will: a name with a "/" is taken as it is, anything else
// is searched on the PATH of `environment`.
std::optional<std::filesystem::path> find_program(std::string_view program,
                                                  const Environment& environment);

}  // namespace parloom::core
