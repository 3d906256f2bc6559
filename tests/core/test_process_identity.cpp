#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/process_identity.h"
#include "core/tool_paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

// A shell that waits on its input, started under `program` with these arguments after its script.
ChildProcess waiting_shell(const std::string& program, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {program, "-c", "read line"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = ChildProcess::spawn({.argv = argv, .stdin_stream = Stream::pipe, .stdout_stream = Stream::null,
                                    .stderr_stream = Stream::null});
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

#ifdef __linux__
// The command line comes back byte for byte whatever it holds (bytes outside ASCII, invalid UTF-8,
// blanks, empty arguments), and the start and the group are read past a command name that holds
// blanks and parentheses.
TEST(ProcessIdentity, ReadsTheProcessItselfWhateverItsNameAndArguments) {
  parloom::testing::TempHome home;
  const auto odd_name = home.path() / "a) (b c";
  std::filesystem::create_symlink("/bin/sh", odd_name);
  const std::vector<std::string> extra = {"/home/j\xc3\xbcrgen/llama-server", "", "not \xff utf-8", "a b"};
  ChildProcess child = waiting_shell(odd_name.string(), extra);

  std::vector<std::string> expected = {odd_name.string(), "-c", "read line"};
  expected.insert(expected.end(), extra.begin(), extra.end());
  // The start returns while the program is still being loaded, before its arguments are in place.
  EXPECT_TRUE(poll_until([&] { return process_arguments(child.pid()).has_value(); }, soon()));
  EXPECT_EQ(process_arguments(child.pid()), expected);
  EXPECT_EQ(group_of(child.pid()), child.pid()) << "every child leads a group of its own";
  const auto started = process_start(child.pid());
  ASSERT_TRUE(started);
  EXPECT_EQ(process_start(child.pid()), started) << "the same process, the same start";

  // Ended but not reaped: the start is still there, the command line is not.
  child.close_stdin();
  while (!child.has_ended()) ::usleep(1000);
  EXPECT_EQ(process_arguments(child.pid()), std::nullopt);
  EXPECT_EQ(process_start(child.pid()), started);
  const pid_t pid = child.pid();
  child.wait();
  EXPECT_EQ(process_start(pid), std::nullopt);
  EXPECT_EQ(process_arguments(pid), std::nullopt);
  EXPECT_EQ(group_of(pid), -1);
}

// The system's pkill, under a locale whose character type is not UTF-8, still finds a command line
// that holds bytes outside ASCII (a home named so), and only that one.
TEST(ProcessIdentity, EndsTheProcessesWhoseCommandLineMatchesWhateverTheLocale) {
  parloom::testing::TempHome home;
  parloom::testing::ScopedEnv env;
  env.unset(tools_dir_variable);
  env.set("LC_ALL", "C");
  env.set("LANG", "C");
  const std::string server = (home.path() / "j\u00fcrgen/llama/bin/llama-server").string();
  ChildProcess matching = waiting_shell("/bin/sh", {server, "-m", "model.gguf"});
  ChildProcess other = waiting_shell("/bin/sh", {server, "-m", "other.gguf"});

  for (ChildProcess* started : {&matching, &other}) {
    ASSERT_TRUE(poll_until([&] { return process_arguments(started->pid()).has_value(); }, soon()));
  }

  end_processes_matching(server + " -m model\\.gguf");
  EXPECT_TRUE(poll_until([&] { return matching.has_ended(); }, soon()));
  EXPECT_FALSE(other.has_ended());
}

TEST(ProcessIdentity, NoProcessNoAnswer) {
  for (const pid_t pid : {0, -1}) {
    EXPECT_EQ(process_start(pid), std::nullopt);
    EXPECT_EQ(process_arguments(pid), std::nullopt);
    EXPECT_EQ(group_of(pid), -1);
  }
}
#endif

}  // namespace
}  // namespace parloom::core
