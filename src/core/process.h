// The one way Parloom starts a child process: an argv vector (never a shell string), the program
// looked up on the child's own PATH, the child in a process group of its own with no descriptor of
// Parloom's but its three streams, its output drained while its input is fed, a time limit that
// ends the whole group, and the child always reaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/condition_watch.h"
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
  // Parloom may end before the child, however it ends. A child whose answer only Parloom reads, or
  // a server of Parloom's, ends with it: the watcher ends its group, and on Linux the child itself
  // also gets the parent-death signal, which needs no watcher. Any other ends at
  // `limit_after_parloom` if it has one (`run` gives it its time limit), and runs on otherwise.
  // What a child leaves in its group once it has ended ends with it: at that limit, which the
  // watcher keeps also while Parloom runs, or with Parloom.
  bool ends_with_parloom = false;
  std::optional<std::chrono::milliseconds> limit_after_parloom;
  // What the run may go on only while (see condition_watch): asked every second or so while it
  // runs; the reason it answers ends the run's group and is the run's failure (`ended_for`).
  condition_watch::Condition ends_when;
  // The loopback ports of servers of ours whose address the run was given. A run that outlives
  // Parloom outlives those servers too: past Parloom's end, the watcher ends its group once
  // another program holds one of them (while Parloom runs, `ends_when` says so).
  std::vector<std::uint16_t> own_ports;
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
// The parent's ends of a child's output pipes, taken out of the child so that the child itself can
// go to whoever may kill it while its output is still being read. Closes what it holds.
class OutputPipes {
 public:
  OutputPipes() = default;
  OutputPipes(int out_fd, int err_fd) : out_(out_fd), err_(err_fd) {}
  OutputPipes(OutputPipes&& other) noexcept;
  OutputPipes& operator=(OutputPipes&& other) noexcept;
  OutputPipes(const OutputPipes&) = delete;
  OutputPipes& operator=(const OutputPipes&) = delete;
  ~OutputPipes();

  int out() const { return out_; }
  int err() const { return err_; }
  void close_out();
  void close_err();

 private:
  int out_ = -1;
  int err_ = -1;
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, SpawnError> spawn(const ProcessSpec& launch);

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
  // Hands the stdout and stderr pipes to the caller; the child keeps neither.
  OutputPipes take_output_pipes();

  // SIGKILL to the child's whole process group.
  void kill_group();
  // Waits for the child to end and reaps it. Repeated calls answer the same status.
  ExitStatus wait();
  // Reaps the child if it has ended; nothing when it still runs.
  std::optional<ExitStatus> try_wait();
  // Whether the child has ended, without reaping it: until it is reaped, its number is still its
  // own and its group's.
  bool has_ended();
  // Why the runner ended it: the reason its `ends_when` answered; none while it was not.
  std::optional<std::string> ended_for() const;

 private:
  ChildProcess() = default;
  void release();
  // Before the child is reaped: its condition is not asked any more.
  void stop_watching();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
  bool watched_ = false;
  bool conditioned_ = false;
  std::optional<std::string> ended_for_;

  friend struct ChildAccess;
};

// More than any program we start answers on purpose on one stream (a knowledge base's whole page
// list fits many times over); a child that writes more is flooding, and is not held in memory.
inline constexpr std::size_t max_output_bytes = 16 * 1024 * 1024;

// Why a run ended without its whole output, in the words a caller shows.
std::string output_too_long_text();

struct RunOptions {
  std::optional<std::string> input;  // fed to stdin, then closed; unset: stdin is /dev/null
  std::optional<std::chrono::milliseconds> time_limit;
  // A child that stops taking its input has failed its run: end its group at once.
  bool end_on_input_error = false;
  // A child that writes more than this on stdout or stderr has failed its run: what it wrote is
  // kept only up to here, and its group is ended at once unless `end_on_output_cap` is false
  // (a program that must not be cut off while it writes its data), whose rest is read and dropped.
  std::size_t max_output = max_output_bytes;
  bool end_on_output_cap = true;
  // Past the cap stdout keeps its last bytes rather than its first: for a program whose answer
  // is what it prints last. Its first kept line may then be the end of a longer one.
  bool out_keeps_tail = false;
};

struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  // What it wrote is kept only up to the cap (or its last bytes up to it, when asked for); the run
  // was ended there unless asked not to be.
  bool output_cut = false;
  bool output_too_long = false;  // ended at the cap: a failed run
  // The system's error number when writing the input failed (the child closed its stdin first).
  std::optional<int> input_error;
  // Why the runner ended it (see ProcessSpec::ends_when): a failed run.
  std::optional<std::string> ended_for;
  std::string out;  // raw bytes; decode with utf8::lossy
  std::string err;
  bool success() const { return !timed_out && !output_too_long && !ended_for && status.success(); }
};

// Runs a child to its end. stdout and stderr are drained together while stdin is fed, so neither
// side can stall the other. After the time limit the whole process group is killed and reaped.
std::expected<RunResult, SpawnError> run(ProcessSpec launch, const RunOptions& options = {});

// What one child printed: stdout and stderr, raw bytes.
struct Output {
  std::string out;
  std::string err;
  // The child wrote more than `max_output_bytes` on a stream: that stream was closed there.
  bool too_long = false;
};

// What poll() is given to wait for `left`: never negative (which would wait forever), and at most
// the longest wait it can be told.
int poll_wait(std::chrono::milliseconds left);

// A descriptor (close-on-exec) that becomes readable when process `pid` ends, where the system
// offers one; -1 otherwise.
int open_pidfd(pid_t pid);

// SIGKILL to the process group `leader` leads, or to `leader` alone once the group has gone. Only
// for a child not reaped yet, whose number cannot be another process's.
void kill_group_of(pid_t leader);

// Asks `ended` with pauses that grow from 1 ms to 50 ms until it answers true (true) or
// `deadline` passes (false); without a deadline, until it answers true. For a child that other
// threads must still be able to reach, and kill, while it is awaited.
bool poll_until(const std::function<bool()>& ended,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Reads every pipe of every child to its end, all at once, so that no child waits on a full pipe
// while another one is being read. A pipe that fails to read ends with what it gave so far; one
// that brings more than `max_output_bytes` is closed there.
std::vector<Output> read_to_end(std::vector<OutputPipes>& pipes);

// Longer than any line a program we start writes on purpose (an engine's preview holds a whole
// note); a longer one is not held in memory.
inline constexpr std::size_t max_line_bytes = 16 * 1024 * 1024;

enum class LinesEnd { output_ended, read_error, stopped, too_long };

// Reads `fd` line by line until the end of output, a read error, `on_line` answering false, or a
// line longer than `max_line` bytes (which is not handed over). A carriage return before the line
// feed is dropped; a last line without a line feed counts.
LinesEnd read_lines(int fd, const std::function<bool(std::string_view)>& on_line,
                    std::size_t max_line = max_line_bytes);

// Starts one of Parloom's own children that nobody waits for (its streams should be null): a
// waiter of its own reaps it when it ends, and ends its process group after `limit`, also what it
// left in its group after it ended and also when Parloom has gone by then, so it can neither
// linger as a zombie nor run forever. Its pid, or the error when it cannot be started.
std::expected<pid_t, SpawnError> spawn_detached(const ProcessSpec& launch, std::chrono::milliseconds limit);

// Starts a program for the user rather than for Parloom (the desktop's opener and what it opens,
// the new Parloom of a restart), its streams null: it is reaped when it ends while Parloom runs
// and never ended, neither from here nor by the watcher past Parloom's end.
std::expected<pid_t, SpawnError> start_for_user(std::vector<std::string> argv);

// What a child started on the UI thread does: it is named on stderr and starts all the same, or
// it ends the process (debug builds, and test runs that ask for it).
enum class UiThreadChildren { reported, fatal };

// Names the UI thread to the runner, which never starts a child there. Called once at start-up,
// before any other thread runs; `on_ui_thread` is then asked from every thread.
void set_ui_thread_check(std::function<bool()> on_ui_thread, UiThreadChildren policy);

// How many children this process has started so far; benchmarks and tests read it to show that
// a path starts none.
std::uint64_t spawned_processes();

// Looks a program up the way the child will: a name with a "/" is taken as it is, anything else
// is searched on the PATH of `environment`.
std::optional<std::filesystem::path> find_program(std::string_view program,
                                                  const Environment& environment);

}  // namespace parloom::core
