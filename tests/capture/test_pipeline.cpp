/*
 * Checks how the engine's launch is put together: which interpreter and script are picked, what
 * environment and working folder the child gets, and how long it may run. The fixture clears the
 * three override variables and points the app at a resource folder under a temporary home, so each
 * of its tests starts from the fallbacks and adds bundle files or overrides itself. Most checks
 * only inspect the built launch; one starts a real Python child. The time limits are tested
 * without the fixture.
 */
#include <gtest/gtest.h>

#include "capture/pipeline.h"
#include "core/process.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace parloom::pipeline {
namespace {

using parloom::testing::TempHome;

// Restores the engine overrides after each test.
struct EngineEnv : ::testing::Test {
  TempHome home;
  parloom::testing::RecordingAppHandle app;
  // Member initializers run before the constructor body, so these three hold the values from
  // before the unsetenv calls there.
  std::optional<std::string> python = core::env_var("FERRYDOCK_PYTHON");
  std::optional<std::string> script = core::env_var("FERRYDOCK_SCRIPT");
  std::optional<std::string> tools = core::env_var("PARLOOM_TOOLS_DIR");

  EngineEnv() {
    ::unsetenv("FERRYDOCK_PYTHON");
    ::unsetenv("FERRYDOCK_SCRIPT");
    ::unsetenv("PARLOOM_TOOLS_DIR");
    app.set_resource_dir(home.path() / "Resources");
  }
  ~EngineEnv() override {
    // A variable that was unset is removed again, not set to "", because an empty override still
    // counts as one.
    for (auto [name, value] : {std::pair{"FERRYDOCK_PYTHON", python}, std::pair{"FERRYDOCK_SCRIPT", script},
                               std::pair{"PARLOOM_TOOLS_DIR", tools}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
};

TEST_F(EngineEnv, InterpreterAndScriptLookUp) {
  // Nothing in the bundle: the fallbacks.
  EXPECT_EQ(python_path(app), "python3");
  EXPECT_EQ(script_path(app), (home.path() / "Git/tidewright/ferry_dock.py").string());

  // The bundle's files, when they are regular files.
  home.write("Resources/python/bin/python3", "");
  // Empty files are enough, as the lookup doesn't read their content.
  home.write("Resources/ferry_dock.py", "");
  EXPECT_EQ(python_path(app), (home.path() / "Resources/python/bin/python3").string());
  EXPECT_EQ(script_path(app), (home.path() / "Resources/ferry_dock.py").string());

  // The overrides win, unchanged and untested, even when empty.
  ::setenv("FERRYDOCK_PYTHON", " /no/such/python ", 1);
  ::setenv("FERRYDOCK_SCRIPT", "", 1);
  EXPECT_EQ(python_path(app), " /no/such/python ");
  EXPECT_EQ(script_path(app), "");
}

TEST_F(EngineEnv, EngineCommandSetsTheFixedEnvironment) {
  ::setenv("FERRYDOCK_SCRIPT", "/opt/engine/ferry_dock.py", 1);
  ::setenv("PYTHONPATH", "/evil", 1);
  ::setenv("PYTHONHOME", "/evil", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The launch carries its own environment, so the Python variables can be unset before the
  // checks.
  core::ProcessSpec launch = engine_command(app);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"python3", "/opt/engine/ferry_dock.py"}));
  EXPECT_EQ(launch.working_directory, std::filesystem::path("/opt/engine"));
  ASSERT_TRUE(launch.environment);
  const auto& env = *launch.environment;
  // Three folders go in front of the inherited "/usr/bin:/bin", which stays last.
  EXPECT_EQ(env.get("PATH"), "/opt/homebrew/bin:/usr/local/bin:" + home.path().string() +
                                 "/.local/bin:/usr/bin:/bin");
  EXPECT_EQ(env.get("PYTHONUTF8"), "1");
  EXPECT_EQ(env.get("PARLOOM_BUNDLE_ID"), "de.halvard.parloom");
  EXPECT_FALSE(env.get("PYTHONPATH"));
  EXPECT_FALSE(env.get("PYTHONHOME"));
  EXPECT_EQ(env.get("HOME"), home.path().string()) << "the rest is inherited";

  // Caller pairs apply in order: a later one wins, a settings pair may override a fixed one,
  // and an empty value removes the variable.
  core::Environment applied = env;
  core::apply_env(applied, {{"A", "1"}, {"PYTHONUTF8", "0"}, {"A", "2"}, {"HOME", ""}});
  EXPECT_EQ(applied.get("A"), "2");
  EXPECT_EQ(applied.get("PYTHONUTF8"), "0");
  EXPECT_FALSE(applied.get("HOME"));

  // A script without a folder gives no working directory.
  ::setenv("FERRYDOCK_SCRIPT", "ferry_dock.py", 1);
  EXPECT_FALSE(engine_command(app).working_directory);
}

TEST_F(EngineEnv, ARelativeScriptPathRunsFromParloomsWorkingDirectory) {
  // The output shows both the folder the child ran in and that the appended argument reached it.
  home.write("eng/x.py", "import os, sys\nprint(os.getcwd() + ' ' + sys.argv[1])\n");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  ::setenv("FERRYDOCK_SCRIPT", "eng/x.py", 1);
  core::ProcessSpec launch = engine_command(app);
  // Restored before the run, so the launch can't lean on the folder it was built in. A script path
  // left relative would be looked up from eng as eng/eng/x.py.
  std::filesystem::current_path(before);
  launch.argv.push_back("--flag");

  // os.getcwd() reports the path with symlinks resolved, so the expected folder must be resolved
  // too.
  const auto folder = std::filesystem::canonical(home.path() / "eng");
  EXPECT_EQ(launch.argv[1], (home.path() / "eng/x.py").string());
  EXPECT_EQ(launch.working_directory, home.path() / "eng");
  const auto result = core::run(launch);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success()) << result->err;
  EXPECT_EQ(result->out, folder.string() + " --flag\n");
}

TEST(EngineLimits, FollowTheClaudeTimeout) {
  using namespace std::chrono_literals;
  EXPECT_EQ(core::limits::one_shot(0), 15min);
  // 3600 s is 60 min, and the limit lies 5 min above it; for check, 600 s gives 10 + 1 min.
  EXPECT_EQ(core::limits::one_shot(3600), 65min);
  EXPECT_EQ(core::limits::check(0), 2min);
  EXPECT_EQ(core::limits::check(600), 11min);
  EXPECT_EQ(timeout_text(120s), "Zeitüberschreitung: nach 120 s abgebrochen");
}

}  // namespace
}  // namespace parloom::pipeline
