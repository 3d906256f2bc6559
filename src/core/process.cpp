#include "core/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/condition_watch.h"
#include "core/files.h"
#include "core/group_remains.h"
#include "core/run_guard.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace parloom::core {
namespace {

std::atomic<std::uint64_t> spawn_counter{0};

// Set once at start-up, before any other thread runs. Never destroyed: a thread still at work
// while the process ends may start a child.
std::function<bool()>& ui_thread_check = *new std::function<bool()>;
UiThreadChildren ui_thread_policy = UiThreadChildren::reported;

// A child started on the UI thread freezes every window until it ends.
void check_not_on_ui_thread(const std::string& program) {
  if (!ui_thread_check || !ui_thread_check()) return;
  std::fprintf(stderr, "parloom: %s was started on the UI thread\n", program.c_str());
  if (ui_thread_policy == UiThreadChildren::fatal) std::abort();
}

constexpr std::string_view default_search_path = "/usr/bin:/bin:/usr/sbin:/sbin";

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// A write to the stdin of a child that has gone must fail with EPIPE, not end Parloom.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

std::optional<int> open_pipe(Pipe& p) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return errno;
  p.read = fds[0];
  p.write = fds[1];
  return std::nullopt;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

// What one of the child's three streams becomes: a pipe end of Parloom's, or /dev/null.
struct StreamPlan {
  int target = -1;
  int source = -1;  // -1: /dev/null, opened with `null_flags`
  int null_flags = 0;
};

StreamPlan plan_stream(Stream stream, const Pipe& pipe, int child_fd, bool child_reads) {
  if (stream == Stream::null) return {.target = child_fd, .source = -1, .null_flags = child_reads ? O_RDONLY : O_WRONLY};
  return {.target = child_fd, .source = child_reads ? pipe.read : pipe.write, .null_flags = 0};
}

void connect_stream(SpawnAttributes& sa, const StreamPlan& plan) {
  if (plan.source < 0) {
    ::posix_spawn_file_actions_addopen(&sa.actions, plan.target, "/dev/null", plan.null_flags, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&sa.actions, plan.source, plan.target);
  }
}

// The signals a child starts with at their default, even where Parloom ignores them.
sigset_t default_signals() {
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
  return defaults;
}

// The child starts with default signal dispositions and an empty mask whatever Parloom set for
// itself, and leads a new process group so that a kill reaches everything it started.
void prepare_attributes(SpawnAttributes& sa) {
  const sigset_t defaults = default_signals();
  sigset_t empty;
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  ::posix_spawnattr_setsigmask(&sa.attr, &empty);
  ::posix_spawnattr_setpgroup(&sa.attr, 0);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  // macOS: only what the file actions set up (the three streams) reaches the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  ::posix_spawnattr_setflags(&sa.attr, flags);
}

// The child gets its three streams and nothing else. Libraries in this process (the web engine
// above all) open descriptors without close-on-exec, and a long-lived child would keep them, the
// page storage's files and pipes among them, open long after Parloom has ended. Added after the
// streams are connected, so the pipe ends they came from are closed as well.
void close_other_descriptors(SpawnAttributes& sa) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  ::posix_spawn_file_actions_addclosefrom_np(&sa.actions, STDERR_FILENO + 1);
#else
  // POSIX_SPAWN_CLOEXEC_DEFAULT does this where the system has it (see prepare_attributes).
  (void)sa;
#endif
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

#ifdef __linux__
// Every child that must end with Parloom is started from this one thread, which lives as long as
// Parloom: the parent-death signal follows the thread that started a child, not the process. It
// blocks every signal, so no handler of Parloom's runs in a child before its program starts.
class LifelongThread {
 public:
  static LifelongThread& get() {
    static auto& thread = *new LifelongThread;  // never destroyed: it outlives every caller
    return thread;
  }

  // Runs `job` there and waits for it.
  void run(const std::function<void()>& job) {
    std::lock_guard one_at_a_time(callers_);
    std::unique_lock lock(mutex_);
    job_ = &job;
    done_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  LifelongThread() { std::thread([this] { serve(); }).detach(); }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return job_ != nullptr; });
      const auto* job = std::exchange(job_, nullptr);
      lock.unlock();
      (*job)();
      lock.lock();
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

// Everything the child needs, made before the fork: after it, only async-signal-safe calls.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<StreamPlan, 3> streams;
  const char* working_directory;  // null: Parloom's
  sigset_t defaults;
  int max_fd;
};

void close_from(unsigned first, unsigned last, int max_fd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  const long end = std::min<long>(static_cast<long>(last), max_fd);
  for (long fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void fail_in_child(int error_fd) {
  const int error = errno;
  ssize_t written = 0;
  do {
    written = ::write(error_fd, &error, sizeof error);
  } while (written < 0 && errno == EINTR);
  ::_exit(127);
}

// The same start as posix_spawn gives, with the parent-death signal set before the program runs.
[[noreturn]] void become_child(const ForkPlan& plan, pid_t parent, int error_fd) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (signal == SIGKILL || signal == SIGSTOP || ::sigaction(signal, nullptr, &current) != 0) continue;
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                         (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
    if (handled || sigismember(&plan.defaults, signal) == 1) ::sigaction(signal, &default_action, nullptr);
  }
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Parloom may have ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  if (error_fd <= STDERR_FILENO) error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  for (const StreamPlan& stream : plan.streams) {
    const int fd = stream.source >= 0 ? stream.source : ::open("/dev/null", stream.null_flags);
    if (fd < 0) fail_in_child(error_fd);
    if (fd == stream.target) {
      ::fcntl(fd, F_SETFD, 0);
      continue;
    }
    if (::dup2(fd, stream.target) < 0) fail_in_child(error_fd);
    if (stream.source < 0) ::close(fd);
  }
  const auto kept = static_cast<unsigned>(error_fd);
  if (kept > STDERR_FILENO + 1) close_from(STDERR_FILENO + 1, kept - 1, plan.max_fd);
  close_from(kept + 1, ~0U, plan.max_fd);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail_in_child(error_fd);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(error_fd);
}

// 0 and the child's pid, or the system's error number.
int start_ending_with_parloom(const ForkPlan& plan, pid_t& pid) {
  Pipe report;
  if (auto e = open_pipe(report)) return *e;
  int result = 0;
  LifelongThread::get().run([&] {
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) {
      result = errno;
      return;
    }
    if (pid == 0) become_child(plan, parent, report.write);
  });
  if (result != 0) return result;
  close_fd(report.write);
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report.read, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof child_error)) return 0;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return child_error;
}
#endif

}  // namespace

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

namespace {

// Reaps `child` when it ends; with a limit, ends its group there, also what the child left in it
// when it ended before.
void reap_in_background(ChildProcess child, std::optional<std::chrono::milliseconds> limit) {
  std::thread([child = std::move(child), limit]() mutable {
    if (!limit) {
      child.wait();
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    if (!poll_until([&] { return child.has_ended(); }, deadline)) {
      child.kill_group();
      child.wait();
      return;
    }
    // Looked for before the child is reaped, while its number is still its group's.
    GroupRemains remains(child.pid());
    const bool left = remains.left(open_pidfd);
    child.wait();
    if (left) remains.end_at(deadline, open_pidfd);
  }).detach();
}

}  // namespace

std::expected<pid_t, SpawnError> spawn_detached(const ProcessSpec& launch, std::chrono::milliseconds limit) {
  ProcessSpec watched = launch;
  if (!watched.limit_after_parloom) watched.limit_after_parloom = limit;
  auto spawned = ChildProcess::spawn(watched);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid();
  reap_in_background(std::move(*spawned), limit);
  return pid;
}

std::expected<pid_t, SpawnError> start_for_user(std::vector<std::string> argv) {
  auto spawned = ChildProcess::spawn({.argv = std::move(argv), .stdin_stream = Stream::null,
                                      .stdout_stream = Stream::null, .stderr_stream = Stream::null});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid();
  reap_in_background(std::move(*spawned), std::nullopt);
  return pid;
}

void set_ui_thread_check(std::function<bool()> on_ui_thread, UiThreadChildren policy) {
  ui_thread_check = std::move(on_ui_thread);
  ui_thread_policy = policy;
}

std::uint64_t spawned_processes() { return spawn_counter.load(std::memory_order_relaxed); }

std::optional<std::filesystem::path> find_program(std::string_view program,
                                                  const Environment& environment) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::filesystem::path p(program);
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  auto path_var = environment.get("PATH");
  std::string_view search =
      path_var && !path_var->empty() ? std::string_view(*path_var) : default_search_path;
  while (true) {
    const auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const ProcessSpec& launch) {
  ignore_sigpipe_once();
  if (launch.argv.empty()) return std::unexpected(SpawnError{"no program given", EINVAL});
  const std::string& program = launch.argv.front();
  check_not_on_ui_thread(program);
  Environment env = launch.environment ? *launch.environment : Environment::inherited();

  // A path is started as it is, so the system tells why it cannot be (missing, not executable);
  // a bare name is looked up on the child's PATH.
  std::optional<std::filesystem::path> resolved;
  if (program.find('/') != std::string::npos) {
    resolved = program;
  } else {
    resolved = find_program(program, env);
  }
  if (!resolved) return std::unexpected(SpawnError{program + ": " + system_text(ENOENT), ENOENT});

  Pipe in, out, err;
  for (auto [stream, pipe] : {std::pair{launch.stdin_stream, &in}, std::pair{launch.stdout_stream, &out},
                              std::pair{launch.stderr_stream, &err}}) {
    if (stream != Stream::pipe) continue;
    if (auto e = open_pipe(*pipe)) return std::unexpected(SpawnError{"pipe: " + system_text(*e), *e});
  }

  const std::array<StreamPlan, 3> streams{plan_stream(launch.stdin_stream, in, STDIN_FILENO, true),
                                          plan_stream(launch.stdout_stream, out, STDOUT_FILENO, false),
                                          plan_stream(launch.stderr_stream, err, STDERR_FILENO, false)};
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> envp = env.to_strings();
  auto argv_ptrs = pointers(argv);
  auto envp_ptrs = pointers(envp);
  pid_t pid = -1;
  int rc = 0;
#ifdef __linux__
  if (launch.ends_with_parloom) {
    const ForkPlan plan{.path = resolved->c_str(), .argv = argv_ptrs.data(), .envp = envp_ptrs.data(),
                        .streams = streams,
                        .working_directory = launch.working_directory ? launch.working_directory->c_str() : nullptr,
                        .defaults = default_signals(),
                        .max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536))};
    rc = start_ending_with_parloom(plan, pid);
  } else
#endif
  {
    SpawnAttributes sa;
    prepare_attributes(sa);
    for (const StreamPlan& stream : streams) connect_stream(sa, stream);
    close_other_descriptors(sa);
    if (launch.working_directory) {
      ::posix_spawn_file_actions_addchdir_np(&sa.actions, launch.working_directory->c_str());
    }
    rc = ::posix_spawn(&pid, resolved->c_str(), &sa.actions, &sa.attr, argv_ptrs.data(), envp_ptrs.data());
  }
  if (rc != 0) return std::unexpected(SpawnError{program + ": " + system_text(rc), rc});
  spawn_counter.fetch_add(1, std::memory_order_relaxed);

  ChildProcess child;
  child.pid_ = pid;
  if (launch.ends_with_parloom) {
    run_guard::end_with_parloom(pid, launch.limit_after_parloom);
    child.watched_ = true;
  } else if (launch.limit_after_parloom) {
    run_guard::keep_limit(pid, *launch.limit_after_parloom);
    child.watched_ = true;
  }
  if (!launch.ends_with_parloom && !launch.own_ports.empty()) {
    run_guard::own_ports(pid, launch.own_ports);
    child.watched_ = true;
  }
  if (launch.ends_when) {
    condition_watch::watch(pid, launch.ends_when);
    child.conditioned_ = true;
  }
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    watched_ = std::exchange(other.watched_, false);
    conditioned_ = std::exchange(other.conditioned_, false);
    ended_for_ = std::exchange(other.ended_for_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_stdin();
  close_stdout();
  close_stderr();
  if (pid_ > 0 && !status_) {
    kill_group();
    wait();
  }
  pid_ = -1;
}

bool ChildProcess::write_stdin(std::string_view data) { return write_all(stdin_fd_, data); }

OutputPipes::OutputPipes(OutputPipes&& other) noexcept { *this = std::move(other); }

OutputPipes& OutputPipes::operator=(OutputPipes&& other) noexcept {
  if (this != &other) {
    close_out();
    close_err();
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

OutputPipes::~OutputPipes() {
  close_out();
  close_err();
}

void OutputPipes::close_out() { close_fd(out_); }
void OutputPipes::close_err() { close_fd(err_); }

OutputPipes ChildProcess::take_output_pipes() {
  return OutputPipes(std::exchange(stdout_fd_, -1), std::exchange(stderr_fd_, -1));
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

void kill_group_of(pid_t leader) {
  // The group may already be gone; the child itself is still ours to reap.
  if (::kill(-leader, SIGKILL) != 0) ::kill(leader, SIGKILL);
}

void ChildProcess::kill_group() {
  if (pid_ > 0 && !status_) kill_group_of(pid_);
}

void ChildProcess::stop_watching() {
  if (!std::exchange(conditioned_, false)) return;
  ended_for_ = condition_watch::forget(pid_);
}

std::optional<std::string> ChildProcess::ended_for() const {
  if (conditioned_) return condition_watch::ended_for(pid_);
  return ended_for_;
}

// The watchers let go of the child before its number is free for another process: the child is
// awaited without being reaped first.
ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      stop_watching();
      status_ = ExitStatus{};
      return *status_;
    }
  }
  stop_watching();
  if (watched_) run_guard::leader_ended(pid_);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) {
      status_ = ExitStatus{};
      return *status_;
    }
  }
  status_ = decode_status(raw);
  return *status_;
}

bool ChildProcess::has_ended() {
  if (status_) return true;
  siginfo_t info{};
  int r = 0;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    stop_watching();
    status_ = ExitStatus{};
    return true;
  }
  return info.si_pid != 0;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!has_ended()) return std::nullopt;
  return wait();
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(), -1 without one.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  return poll_wait(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()));
}

// Reads what is available into `sink`, which never grows past `limit`: what comes beyond it is
// read and dropped, and `overflowed` set. False at end of output or on an error.
bool drain_once(int fd, std::string& sink, std::size_t limit, bool& overflowed) {
  std::array<char, 65536> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    const auto count = static_cast<std::size_t>(n);
    const std::size_t room = limit - std::min(limit, sink.size());
    if (count > room) overflowed = true;
    sink.append(buffer.data(), std::min(count, room));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// As drain_once, but `sink` keeps the last `limit` bytes: it may grow to twice that before its
// front is dropped, so that the bytes kept are moved once per `limit` read, not once per read.
bool drain_keeping_tail(int fd, std::string& sink, std::size_t limit, bool& overflowed) {
  std::array<char, 65536> buffer{};
  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(n));
    if (sink.size() > limit) overflowed = true;
    if (sink.size() > 2 * limit) sink.erase(0, sink.size() - limit);
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void keep_tail(std::string& sink, std::size_t limit) {
  if (sink.size() > limit) sink.erase(0, sink.size() - limit);
}

// Writes the next piece of input without blocking; false once all is written or the child closed
// its end, which `error` then tells.
bool feed_once(int fd, std::string_view input, std::size_t& written, std::optional<int>& error) {
  const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
  const ssize_t n = ::write(fd, input.data() + written, chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    error = errno;
    return false;
  }
  written += static_cast<std::size_t>(n);
  return written < input.size();
}

}  // namespace

std::string output_too_long_text() {
  return "Die Ausgabe des Programms ist länger als " + std::to_string(max_output_bytes / (1024 * 1024)) +
         " MiB";
}

bool poll_until(const std::function<bool()>& ended, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto pause = std::chrono::milliseconds(1);
  while (!ended()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return true;
}

int poll_wait(std::chrono::milliseconds left) {
  // A longer wait than poll() can be told is cut to the longest it can: the loop around it asks
  // again, and a negative value would mean "forever".
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      left.count(), 0, std::numeric_limits<int>::max()));
}

std::expected<RunResult, SpawnError> run(ProcessSpec launch, const RunOptions& options) {
  launch.stdin_stream = options.input ? Stream::pipe : Stream::null;
  if (!launch.limit_after_parloom) launch.limit_after_parloom = options.time_limit;
  auto spawned = ChildProcess::spawn(launch);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess& child = *spawned;

  RunResult result;
  const std::optional<Clock::time_point> deadline =
      options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  const std::string_view input = options.input ? std::string_view(*options.input) : "";
  std::size_t written = 0;
  int in_fd = child.stdin_fd();
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) {
      child.close_stdin();
      in_fd = -1;
    }
  }
  int exit_fd = open_pidfd(child.pid());
  bool exited = false;
  bool poll_failed = false;

  while (child.stdout_fd() >= 0 || child.stderr_fd() >= 0 || in_fd >= 0 || !exited) {
    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    const auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(child.stdout_fd(), POLLIN);
    add(child.stderr_fd(), POLLIN);
    add(in_fd, POLLOUT);
    const bool outputs_open = child.stdout_fd() >= 0 || child.stderr_fd() >= 0 || in_fd >= 0;
    if (!exited) add(exit_fd, POLLIN);

    // Without a process descriptor the end of the child is checked on a short cycle once its
    // pipes are closed.
    int timeout = poll_timeout(deadline);
    if (!exited && exit_fd < 0 && !outputs_open) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing more can be watched: the child may not be waited for blindly.
      poll_failed = true;
      break;
    }

    for (std::size_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == child.stdout_fd()) {
        const auto drain = options.out_keeps_tail ? drain_keeping_tail : drain_once;
        if (!drain(fd, result.out, options.max_output, result.output_cut)) child.close_stdout();
      } else if (fd == child.stderr_fd()) {
        if (!drain_once(fd, result.err, options.max_output, result.output_cut)) child.close_stderr();
      } else if (fd == in_fd) {
        if (!feed_once(fd, input, written, result.input_error)) {
          child.close_stdin();
          in_fd = -1;
        }
      } else if (fd == exit_fd) {
        exited = true;
      }
    }
    if (!exited && exit_fd < 0 && !outputs_open) exited = child.try_wait().has_value();
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
    if (result.input_error && options.end_on_input_error) break;
    if (result.output_cut && options.end_on_output_cap) {
      result.output_too_long = true;
      break;
    }
  }

  if (result.timed_out || poll_failed || result.output_too_long ||
      (result.input_error && options.end_on_input_error)) {
    child.kill_group();
  }
  child.close_stdin();
  child.close_stdout();
  child.close_stderr();
  close_fd(exit_fd);
  result.status = child.wait();
  result.ended_for = child.ended_for();
  if (options.out_keeps_tail) keep_tail(result.out, options.max_output);
  return result;
}

std::vector<Output> read_to_end(std::vector<OutputPipes>& pipes) {
  std::vector<Output> outputs(pipes.size());
  std::vector<pollfd> fds;
  std::vector<std::string*> sinks;
  std::vector<std::size_t> owners;
  while (true) {
    fds.clear();
    sinks.clear();
    owners.clear();
    for (std::size_t i = 0; i < pipes.size(); ++i) {
      if (pipes[i].out() >= 0) {
        fds.push_back(pollfd{pipes[i].out(), POLLIN, 0});
        sinks.push_back(&outputs[i].out);
        owners.push_back(i);
      }
      if (pipes[i].err() >= 0) {
        fds.push_back(pollfd{pipes[i].err(), POLLIN, 0});
        sinks.push_back(&outputs[i].err);
        owners.push_back(i);
      }
    }
    if (fds.empty()) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      bool& too_long = outputs[owners[k]].too_long;
      const bool open = drain_once(fds[k].fd, *sinks[k], max_output_bytes, too_long);
      // Past the cap the stream is closed: the child's answer is lost either way.
      if (open && !too_long) continue;
      for (auto& p : pipes) {
        if (p.out() == fds[k].fd) p.close_out();
        if (p.err() == fds[k].fd) p.close_err();
      }
    }
  }
  return outputs;
}

LinesEnd read_lines(int fd, const std::function<bool(std::string_view)>& on_line, std::size_t max_line) {
  const auto without_cr = [](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::string buffer;
  std::size_t scanned = 0;
  std::array<char, 65536> chunk{};
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LinesEnd::read_error;
    }
    if (n == 0) {
      if (buffer.size() > max_line) return LinesEnd::too_long;
      if (!buffer.empty() && !on_line(without_cr(buffer))) return LinesEnd::stopped;
      return LinesEnd::output_ended;
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto end = buffer.find('\n', scanned); end != std::string::npos;
         end = buffer.find('\n', start)) {
      if (end - start > max_line) return LinesEnd::too_long;
      if (!on_line(without_cr(std::string_view(buffer).substr(start, end - start)))) return LinesEnd::stopped;
      start = end + 1;
    }
    buffer.erase(0, start);
    if (buffer.size() > max_line) return LinesEnd::too_long;
    scanned = buffer.size();
  }
}

}  // namespace parloom::core
