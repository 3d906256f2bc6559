#include <gtest/gtest.h>

#include "core/recording_app_handle.h"
#include "pipeline.h"
#include "support/temp_home.h"

namespace parloom::pipeline {
namespace {

using parloom::testing::TempHome;

// Restores the engine overrides after each test.
struct EngineEnv : ::testing::Test {
  TempHome home;
  core::RecordingAppHandle app;
  std::optional<std::string> python = core::env_var("FERRYDOCK_PYTHON");
  std::optional<std::string> script = core::env_var("FERRYDOCK_SCRIPT");

  EngineEnv() {
    ::unsetenv("FERRYDOCK_PYTHON");
    ::unsetenv("FERRYDOCK_SCRIPT");
    app.set_resource_dir(home.path() / "Resources");
  }
  ~EngineEnv() override {
    for (auto [name, value] : {std::pair{"FERRYDOCK_PYTHON", python}, std::pair{"FERRYDOCK_SCRIPT", script}}) {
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
  core::ProcessSpec launch = engine_command(app);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"python3", "/opt/engine/ferry_dock.py"}));
  EXPECT_EQ(launch.working_directory, std::filesystem::path("/opt/engine"));
  ASSERT_TRUE(launch.environment);
  const auto& env = *launch.environment;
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
  apply_env(applied, {{"A", "1"}, {"PYTHONUTF8", "0"}, {"A", "2"}, {"HOME", ""}});
  EXPECT_EQ(applied.get("A"), "2");
  EXPECT_EQ(applied.get("PYTHONUTF8"), "0");
  EXPECT_FALSE(applied.get("HOME"));

  // A script without a folder gives no working directory.
  ::setenv("FERRYDOCK_SCRIPT", "ferry_dock.py", 1);
  EXPECT_FALSE(engine_command(app).working_directory);
}

TEST(EngineLimits, FollowTheClaudeTimeout) {
  using namespace std::chrono_literals;
  EXPECT_EQ(one_shot_limit(0), 15min);
  EXPECT_EQ(one_shot_limit(3600), 65min);
  EXPECT_EQ(check_limit(0), 2min);
  EXPECT_EQ(check_limit(600), 11min);
  EXPECT_EQ(timeout_text(120s), "Zeitüberschreitung: nach 120 s abgebrochen");
}

}  // namespace
}  // namespace parloom::pipeline
