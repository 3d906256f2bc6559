/*
 * Starts real child processes and checks what comes back: output, exit status, signals, errors,
 * and what a child inherits. Most tests build a ProcessSpec, pass it to run() with limits and
 * inspect the result, which is false when the program could not be started. Others hold a
 * ChildProcess and read its pipes themselves, or start a detached child and watch it through /proc
 * or a file it writes. The last tests cover the UI thread check, reading a pipe line by line, and
 * the folder that overrides tool paths. The environment and the UI thread check belong to the
 * whole process, so what a test changes there can reach the tests after it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "core/process.h"
#include "core/tool_paths.h"
#include "support/pipe_feed.h"
#include "support/processes.h"

namespace parloom::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts the helper program's path in front, so callers name just a mode and its operands:
// child({"exit", "3"}) gives an argv of the helper, "exit" and "3".
ProcessSpec child(std::vector<std::string> args) {
  args.insert(args.begin(), PARLOOM_TEST_CHILD);
  return ProcessSpec{.argv = std::move(args)};
}

// Owns a fresh folder and removes it with all it holds on destruction. It cannot be copied, since
// two owners would each delete the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the six X's in place, so the pattern has to sit in a writable string.
    std::string pattern = (fs::temp_directory_path() / "parloom-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

  fs::path script(const std::string& name, const std::string& body) const {
    const auto p = path_ / name;
    // The stream is a temporary, closed at the end of this statement. The script is thus complete
    // before it is run, and Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute bit; owner_all adds it.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

 private:
  fs::path path_;
};

// A process is gone once it no longer exists or is only a zombie waiting for its new parent.
bool process_gone(pid_t pid) { return !parloom::testing::alive(pid); }

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // 6 MiB on each stream is far more than a pipe holds. A reader that drained one stream to its
  // end first would leave the child blocked on the other.
  constexpr long size = 6 * 1024 * 1024;
  // The limit turns a stall into a failed check instead of a test that hangs.
  auto result = run(child({"flood", std::to_string(size)}), {.time_limit = 60s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->timed_out);
  EXPECT_TRUE(result->status.success());
  EXPECT_EQ(result->out.size(), static_cast<std::size_t>(size));
  EXPECT_EQ(result->err.size(), static_cast<std::size_t>(size));
}

// A child that writes without end is ended at the cap; one that writes exactly the cap is not.
TEST(Process, OutputIsHeldOnlyUpToTheCap) {
  constexpr std::size_t cap = 1024 * 1024;
  struct Case {
    const char* name;
    std::string bytes;
    bool too_long;
  };
  const Case cases[] = {
      {"exactly the cap", std::to_string(cap), false},
      {"without end", std::to_string(std::numeric_limits<long>::max()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap counts for each stream by itself: a child that writes 1 MiB to both is still within
    // it.
    auto result = run(child({"flood", c.bytes}), {.time_limit = 60s, .max_output = cap});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(result->output_cut, c.too_long);
    EXPECT_EQ(result->output_too_long, c.too_long);
    EXPECT_EQ(result->success(), !c.too_long);
    // An upper bound, because a child ended when one stream passes the cap may have delivered less
    // on the other.
    EXPECT_LE(result->out.size(), cap);
    EXPECT_LE(result->err.size(), cap);
    if (!c.too_long) {
      EXPECT_EQ(result->out.size(), cap);
    }
  }
}

TEST(Process, ARunThatMayNotBeCutOffRunsToItsEndPastTheCap) {
  constexpr std::size_t cap = 1024 * 1024;
  // Each stream gets 3 MiB, of which 1 MiB is kept. The rest still has to be read and dropped, or
  // the child would block on a full pipe and run into its time limit.
  auto result = run(child({"flood", std::to_string(3 * cap)}),
                    {.time_limit = 60s, .max_output = cap, .end_on_output_cap = false});
  ASSERT_TRUE(result) << result.error().message;
  // The two flags part here: output_cut says that bytes were dropped, output_too_long that the run
  // was ended for it.
  EXPECT_TRUE(result->output_cut);
  EXPECT_FALSE(result->output_too_long);
  EXPECT_TRUE(result->success()) << "it ended by itself, having been read to its end";
  EXPECT_EQ(result->out.size(), cap);
  EXPECT_EQ(result->err.size(), cap);
}

TEST(Process, ReadingSeveralChildrenClosesAStreamAtTheCap) {
  auto endless = ChildProcess::spawn(child({"flood", std::to_string(std::numeric_limits<long>::max())}));
  auto brief = ChildProcess::spawn(child({"flood", "1000"}));
  ASSERT_TRUE(endless && brief);
  std::vector<OutputPipes> pipes;
  pipes.push_back(endless->take_output_pipes());
  pipes.push_back(brief->take_output_pipes());
  // Both children are read in one call, and the outputs come back in the order of the pipes: index
  // 0 is the endless child, 1 the brief one.
  const auto outputs = read_to_end(pipes);
  // Killed before it is waited for, so that the wait does not depend on how the child takes the
  // closing of its streams.
  endless->kill_group();
  endless->wait();
  EXPECT_TRUE(brief->wait().success());
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_TRUE(outputs[0].too_long);
  EXPECT_LE(outputs[0].out.size(), max_output_bytes);
  EXPECT_LE(outputs[0].err.size(), max_output_bytes);
  EXPECT_FALSE(outputs[1].too_long);
  EXPECT_EQ(outputs[1].out.size(), 1000u);
}

TEST(Process, StdinIsFedWhileOutputIsRead) {
  // Bigger than any pipe buffer on both sides: writing all input before reading would deadlock.
  std::string input(8 * 1024 * 1024, '\0');
  // A repeating alphabet shows blocks that were swapped or sent twice. 26 does not divide the
  // usual block sizes: the block at byte 4096 starts with 'o', as 4096 % 26 is 14, not with 'a'.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto result = run(child({"echo"}), {.input = input, .time_limit = 60s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->out, input);
  EXPECT_EQ(result->err.size(), input.size());
}

TEST(Process, EmptyInputClosesStdinAtOnce) {
  // An empty input still has to end in a closed stdin. Were it left open, a child that reads to
  // the end of its input would wait until the time limit.
  auto result = run(child({"echo"}), {.input = std::string(), .time_limit = 60s});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->out, "");
}

TEST(Process, AChildThatClosesItsInputIsReportedAndCanBeEnded) {
  // The shell closes its own stdin, the read end of the pipe, so further writes by the parent fail
  // with EPIPE.
  const ProcessSpec closes_stdin{.argv = {"/bin/sh", "-c", "exec 0<&-; echo started; sleep 60"}};
  // More than a pipe holds, so input is still left to write when the read end closes. A short one
  // could fit in the buffer beforehand and no error would show.
  const std::string input(4 * 1024 * 1024, 'i');
  // SIGKILL with timed_out false is what tells this end from one at the time limit, which also
  // kills.
  auto ended = run(closes_stdin, {.input = input, .time_limit = 60s, .end_on_input_error = true});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->input_error, EPIPE);
  EXPECT_FALSE(ended->timed_out);
  EXPECT_EQ(ended->status.signal, SIGKILL) << "ended at once, not after its minute";

  // The same error is reported here, but the child keeps its own exit status and output.
  auto waited = run({.argv = {"/bin/sh", "-c", "exec 0<&-; echo done"}}, {.input = input, .time_limit = 60s});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->input_error, EPIPE);
  EXPECT_TRUE(waited->status.success()) << "without the option the child runs to its end";
  EXPECT_EQ(waited->out, "done\n");
}

TEST(Process, TimeLimitKillsTheWholeGroupAndReaps) {
  const auto started = std::chrono::steady_clock::now();
  // The limit has to leave the child time to print the grandchild's pid, which is parsed from the
  // output below; std::stoi throws on empty text.
  auto result = run(child({"hang"}), {.time_limit = parloom::testing::room_to_start});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->status.signal, SIGKILL);
  // Generous bound: only proves the run ended instead of waiting for the sleeping child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  const pid_t grandchild = std::stoi(result->out);
  // Polls for up to 2 s (200 times 10 ms): the grandchild is not ours to wait for, so its end may
  // show a moment after run() returns.
  for (int i = 0; i < 200 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(Process, LimitsBeyondWhatPollTakesStillEnd) {
  // A month does not fit poll()'s int of milliseconds; cast, it turned into "wait forever".
  const std::pair<std::chrono::milliseconds, int> cases[] = {
      {std::chrono::hours(24 * 30), std::numeric_limits<int>::max()},
      {std::chrono::milliseconds(std::numeric_limits<int>::max()), std::numeric_limits<int>::max()},
      {1500ms, 1500},
      {0ms, 0},
      {-5ms, 0},
  };
  // Thirty days are 2,592,000,000 ms, above the int maximum of 2,147,483,647, so the wait is held
  // at that maximum. A time already past, such as -5 ms, becomes 0: poll() takes a negative
  // timeout as no limit at all.
  for (const auto& [left, wait] : cases) EXPECT_EQ(poll_wait(left), wait) << left.count();
}

TEST(Process, ExitStatusIsReported) {
  for (int code : {0, 1, 3, 42}) {
    auto result = run(child({"exit", std::to_string(code)}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, code);
    EXPECT_EQ(result->success(), code == 0);
  }
}

TEST(Process, ProgramIsFoundOnTheChildsPath) {
  TempDir dir;
  dir.script("parloom-only-here", "echo found");
  Environment env = Environment::inherited();
  // PATH holds nothing but the temporary folder. The script still runs, as its interpreter is
  // given by full path and echo is built into the shell.
  env.set("PATH", dir.path().string());
  auto result = run(ProcessSpec{.argv = {"parloom-only-here"}, .environment = env});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->out, "found\n");

  // The parent's PATH does not have it.
  auto parent = run(ProcessSpec{.argv = {"parloom-only-here"}});
  // A program that is not found is an error of run() itself, not a result with an exit code.
  EXPECT_FALSE(parent);
}

TEST(Process, MissingProgramIsAClearError) {
  // A bare name is searched for on PATH, while one with a slash is taken as a path; both must give
  // the same message and error number.
  for (const std::string program : {"parloom-no-such-program", "/nonexistent/dir/tool"}) {
    auto result = run(ProcessSpec{.argv = {program}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, program + ": No such file or directory");
    EXPECT_EQ(result.error().error_number, ENOENT);
  }
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  auto launch = child({"pwd"});
  launch.working_directory = dir.path();
  auto result = run(launch);
  ASSERT_TRUE(result);
  // Drops the line feed after the printed path. The expected side is canonical because the
  // temporary folder may be reached through symbolic links, which a process's working directory
  // does not show.
  EXPECT_EQ(fs::path(result->out.substr(0, result->out.size() - 1)),
            fs::canonical(dir.path()));
}

TEST(Process, EnvironmentIsExactlyTheGivenOne) {
  TempDir dir;
  // ${HOME-unset} gives "unset" for a variable that is missing, not for one that is empty, so it
  // shows that HOME was not passed on.
  const auto script = dir.script("env-dump", "echo \"A=$A B=$B HOME=${HOME-unset}\"");
  // Starts empty, unlike Environment::inherited(), so the script sees what is set here and nothing
  // of the parent's.
  Environment env;
  env.set("A", "first");
  env.set("B", "two");
  env.set("A", "later wins");
  auto result = run(ProcessSpec{.argv = {script.string()}, .environment = env});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->out, "A=later wins B=two HOME=unset\n");
}

// What Parloom sets for its own web engine is not what its children get: they see the value the
// user started Parloom with, or none.
TEST(Process, ChildrenGetTheEnvironmentAsStartedLessWhatParloomSetForItself) {
  TempDir dir;
  ::setenv("PARLOOM_TEST_USERS_FLAGS", "--user-flag", 1);
  ::unsetenv("PARLOOM_TEST_OWN_PORT");
  set_own_env("PARLOOM_TEST_USERS_FLAGS", "--own --user-flag");
  set_own_env("PARLOOM_TEST_OWN_PORT", "127.0.0.1:9222");
  // Setting it a second time must not make the first own value, port 9222, pass for the user's:
  // the child has to see the variable as unset.
  set_own_env("PARLOOM_TEST_OWN_PORT", "127.0.0.1:9333");
  EXPECT_EQ(env_var("PARLOOM_TEST_OWN_PORT"), "127.0.0.1:9333");
  EXPECT_EQ(env_var("PARLOOM_TEST_USERS_FLAGS"), "--own --user-flag");
  const auto script = dir.script(
      "env-dump", "echo \"${PARLOOM_TEST_USERS_FLAGS-unset} ${PARLOOM_TEST_OWN_PORT-unset}\"");
  auto result = run(ProcessSpec{.argv = {script.string()}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->out, "--user-flag unset\n");
  EXPECT_EQ(Environment::inherited().get("PARLOOM_TEST_OWN_PORT"), std::nullopt);
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto spawned = ChildProcess::spawn(child({"hang"}));
    ASSERT_TRUE(spawned);
    pid = spawned->pid();
  }
  // Checked without polling, since leaving the scope must itself have ended the child.
  EXPECT_TRUE(process_gone(pid));
}

TEST(Process, DetachedChildIsReapedAndEndedAfterItsLimit) {
  // A program that cannot be started is reported to the caller at once, even though nobody waits
  // for the child.
  EXPECT_FALSE(spawn_detached(ProcessSpec{.argv = {"parloom-no-such-program"}}, 60s));
  // Our own child leaves no trace only once it has been reaped.
  const auto gone_soon = [](pid_t pid) {
    const auto proc = fs::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 1000 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
    return !fs::exists(proc);
  };
  auto quick = child({"exit", "0"});
  quick.stdout_stream = quick.stderr_stream = Stream::null;
  const auto finished = spawn_detached(quick, 60s);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(gone_soon(*finished)) << "a finished child is reaped, not left a zombie";

  auto endless = child({"hang"});
  endless.stdout_stream = endless.stderr_stream = Stream::null;
  // The child would not end within the 10 s that gone_soon allows, so its going shows that the 200
  // ms limit was applied.
  const auto killed = spawn_detached(endless, 200ms);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(gone_soon(*killed)) << "a child past its limit is ended";
}

// Reads numbers separated by blanks and stops at the first text that is not one: "0 1 2" gives {0,
// 1, 2}. Empty text gives an empty set, so a list that was not written fails the comparison.
std::set<int> descriptor_list(const std::string& text) {
  std::set<int> fds;
  std::istringstream in(text);
  for (int fd; in >> fd;) fds.insert(fd);
  return fds;
}

TEST(Process, AChildGetsItsThreeStreamsAndNoOtherDescriptor) {
  // What libraries in this process leave open without close-on-exec.
  const int file = ::open("/dev/null", O_RDONLY);
  int pipe_ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipe_ends), 0);
  TempDir dir;
  // With stdout on the null device the child cannot print its list, so it gets a file to write it
  // to.
  const auto listed_in = [&](const std::string& name) {
    auto launch = child({"descriptors", (dir.path() / name).string()});
    launch.stdout_stream = launch.stderr_stream = Stream::null;
    return launch;
  };
  // Waits for the child to have written its list.
  const auto list_in = [&](const std::string& name) {
    const auto path = dir.path() / name;
    // Waits up to 30 s, which matters for the detached child: nothing else here tells when it has
    // finished.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return parloom::testing::read_file(path);
  };

  const auto piped = run(child({"descriptors"}), {.input = "x", .time_limit = 60s});
  ASSERT_TRUE(piped && piped->success());
  const auto nulled = run(listed_in("null"), {.time_limit = 60s});
  ASSERT_TRUE(nulled && nulled->success());
  ASSERT_TRUE(spawn_detached(listed_in("detached"), 60s));
  const std::pair<std::string, std::string> cases[] = {
      {"pipes", piped->out}, {"null streams", list_in("null")}, {"detached", list_in("detached")}};
  for (const auto& [streams, listed] : cases) EXPECT_EQ(descriptor_list(listed), (std::set<int>{0, 1, 2})) << streams;
  for (int fd : {file, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// A child that ends with Parloom is started another way (it gets the parent-death signal before
// its program runs); it must start just as any other does.
TEST(Process, AChildThatEndsWithParloomStartsLikeAnyOther) {
  TempDir dir;
  const int left_open = ::open("/dev/null", O_RDONLY);  // as a library may leave one
  // Runs the same checks both ways, so a difference between the two kinds of start shows under its
  // trace name.
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "ends with Parloom" : "runs on");
    const auto launch = [ends](std::vector<std::string> args) {
      auto process = child(std::move(args));
      process.ends_with_parloom = ends;
      return process;
    };
    const auto listed = run(launch({"descriptors"}), {.input = "x", .time_limit = 60s});
    ASSERT_TRUE(listed && listed->success());
    EXPECT_EQ(descriptor_list(listed->out), (std::set<int>{0, 1, 2}));

    const auto echoed = run(launch({"echo"}), {.input = "fed", .time_limit = 60s});
    ASSERT_TRUE(echoed && echoed->success());
    EXPECT_EQ(echoed->out, "fed");
    EXPECT_EQ(echoed->err, "fed");

    auto in_dir = launch({"pwd"});
    in_dir.working_directory = dir.path();
    const auto where = run(in_dir, {.time_limit = 60s});
    ASSERT_TRUE(where && where->success());
    EXPECT_EQ(fs::path(where->out.substr(0, where->out.size() - 1)), fs::canonical(dir.path()));

    const auto exited = run(launch({"exit", "3"}), {.time_limit = 60s});
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->status.code, 3);

    auto nowhere = launch({"pwd"});
    // A folder that cannot be entered must come back as a start error with its errno, not as an
    // exit code of the child.
    nowhere.working_directory = dir.path() / "missing";
    const auto missing_dir = run(nowhere, {.time_limit = 60s});
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().error_number, ENOENT);

    const auto missing = run(ProcessSpec{.argv = {"/nonexistent/dir/tool"}, .ends_with_parloom = ends});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "/nonexistent/dir/tool: No such file or directory");
  }
  ::close(left_open);
}

// The check the shell installs for its UI thread, here with this test's thread in that role.
class UiThreadCheck : public ::testing::Test {
 protected:
  // The check is shared by the whole process and outlasts a test. Left in place, it would act on
  // later tests that start children on this thread.
  void TearDown() override { set_ui_thread_check({}, UiThreadChildren::reported); }
  void ui_thread_is_this_one(UiThreadChildren policy) {
    // The id in the capture is taken when the check is installed, the one in the body on whichever
    // thread calls the check.
    set_ui_thread_check([ui = std::this_thread::get_id()] { return std::this_thread::get_id() == ui; },
                        policy);
  }
};

TEST_F(UiThreadCheck, AChildStartedOnTheUiThreadEndsAStrictRun) {
  // In this style the death test runs in a freshly started copy of the test program instead of a
  // bare fork, which could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ui_thread_is_this_one(UiThreadChildren::fatal);
        static_cast<void>(run(child({"exit", "0"})));
      },
      "test_child was started on the UI thread");
}

TEST_F(UiThreadCheck, OtherThreadsStartChildrenFreely) {
  ui_thread_is_this_one(UiThreadChildren::fatal);
  // Stays empty if the thread's body does not get to its end, which differs from false, a run that
  // failed. The join below makes it readable without a lock.
  std::optional<bool> ran;
  std::thread([&] {
    const auto result = run(child({"exit", "0"}));
    ran = result && result->success();
  }).join();
  EXPECT_EQ(ran, true);
}

TEST_F(UiThreadCheck, AUsersBuildNamesTheChildAndStartsItAllTheSame) {
  ui_thread_is_this_one(UiThreadChildren::reported);
  ::testing::internal::CaptureStderr();
  const auto result = run(child({"exit", "0"}));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success());
  EXPECT_NE(said.find("test_child was started on the UI thread"), std::string::npos) << said;
}

// Bytes written into a pipe by a thread of their own, read line by line with a small cap.
struct LinesCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  // Why reading ended; `lines` holds what was handed over before that.
  LinesEnd end;
};

TEST(ReadLines, EndsAtTheEndAtALineOverTheCapAndWhenTold) {
  constexpr std::size_t cap = 100000;  // more than one read's worth
  const std::string longest(cap, 'x');
  // The cap counts a line without its line feed: 100,000 bytes and a "\n" pass, 100,001 do not. A
  // line over the cap is not handed over even in part, and nothing after it is. A "\r" before the
  // line feed is dropped, and a last line without a line feed still counts.
  const LinesCase cases[] = {
      {"lines", "a\r\nb\n\nlast", {"a", "b", "", "last"}, LinesEnd::output_ended},
      {"a line of the cap", longest + "\nb\n", {longest, "b"}, LinesEnd::output_ended},
      {"over the cap", "a\n" + longest + "y\nb\n", {"a"}, LinesEnd::too_long},
      {"over the cap without a line feed", "a\n" + longest + longest, {"a"}, LinesEnd::too_long},
      {"last line over the cap", "a\n" + longest + "y", {"a"}, LinesEnd::too_long},
      {"told to stop", "a\nstop\nb\n", {"a", "stop"}, LinesEnd::stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parloom::testing::PipeFeed feed(c.bytes);
    ASSERT_GE(feed.read_fd(), 0);
    std::vector<std::string> lines;
    const LinesEnd end = read_lines(
        feed.read_fd(),
        [&](std::string_view line) {
          // Copied, because the view is not to be relied on after the callback returns.
          lines.emplace_back(line);
          // Returning false ends the reading. The line is recorded first, so "stop" itself is
          // among the expected lines and "b" is not.
          return line != "stop";
        },
        cap);
    ::close(feed.read_fd());
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ToolPaths, OverrideFolderReplacesProgramsItHolds) {
  TempDir dir;
  dir.script("osascript", "true");
  ::setenv(tools_dir_variable, dir.path().c_str(), 1);
  // The folder is searched by the last part of the path, so the full path and the bare name lead
  // to the same script; curl, which the folder lacks, comes back unchanged.
  EXPECT_EQ(tool_path("/usr/bin/osascript"), (dir.path() / "osascript").string());
  EXPECT_EQ(tool_path("osascript"), (dir.path() / "osascript").string());
  EXPECT_EQ(tool_path("/usr/bin/curl"), "/usr/bin/curl");
  ::unsetenv(tools_dir_variable);
  // The variable is looked up again on each call, so unsetting it takes effect at once.
  EXPECT_EQ(tool_path("/usr/bin/osascript"), "/usr/bin/osascript");
}

}  // namespace
}  // namespace parloom::core
