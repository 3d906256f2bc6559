// The set-up of the C++ benchmarks that push through the instant stand-in engine: the engine
// stores in `home`, and the banner runner does nothing, so that its own cost is not counted as
// the application's.
#pragma once

#include <filesystem>

#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::bench {

inline void use_stand_in_engine(const parloom::testing::TempHome& home, parloom::testing::ScopedEnv& env) {
  const std::filesystem::path tools = home.path() / "tools";
  std::filesystem::create_directories(tools);
  std::filesystem::create_symlink("/bin/true", tools / "osascript");
  env.set("PARLOOM_TOOLS_DIR", tools.string());
  env.set("FERRYDOCK_PYTHON", "python3");
  env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  env.set("FERRYDOCK_STORE_DIR", (home.path() / "brains").string());
  static_cast<void>(parloom::settings::load());
}

}  // namespace parloom::bench
