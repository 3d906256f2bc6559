// The desktop's opener as Parloom starts it: through the runner, so that neither it nor what it
// opens holds any descriptor of Parloom's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/desktop.h"
#include "core/tool_paths.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::core {
namespace {

using nlohmann::json;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

TEST(DesktopOpener, GetsEachTargetWithOnlyItsThreeStreams) {
  struct Case {
    const char* name;
    bool opener_there;
    std::optional<std::size_t> failed;
    std::vector<json> argvs;  // what the openers were given, sorted
  };
  const Case cases[] = {
      {"opener there", true, std::nullopt, {json{"/tmp/reports"}, json{"https://example.com/a?b=c"}}},
      {"no opener anywhere", false, 0, {}},
  };
  // What libraries in this process leave open without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  for (const auto& c : cases) {
    TempHome home;
    ScopedEnv env;
    const auto log = home.path() / "tools.log";
    env.set(tools_dir_variable, c.opener_there ? PARLOOM_SOURCE_DIR "/tests/fixtures/opener" : home.path().string());
    if (!c.opener_there) env.set("PATH", (home.path() / "empty").string());
    env.set("PARLOOM_STANDIN_TOOL_LOG", log.string());
    std::promise<std::optional<std::size_t>> started;
    open_on_desktop({"https://example.com/a?b=c", "/tmp/reports"},
                    [&](std::optional<std::size_t> failed) { started.set_value(failed); });
    EXPECT_EQ(started.get_future().get(), c.failed) << c.name;
    // The openers are not waited for: their calls show up when they have run, in any order.
    const auto calls = c.argvs.empty() ? parloom::testing::json_lines(log)
                                       : parloom::testing::wait_for_json_lines(log, c.argvs.size());
    std::vector<json> argvs;
    for (const auto& call : calls) {
      EXPECT_EQ(call["tool"], "xdg-open") << c.name;
      EXPECT_EQ(call["fds"], json({0, 1, 2})) << c.name << ": " << call["argv"].dump();
      argvs.push_back(call["argv"]);
    }
    std::ranges::sort(argvs);
    EXPECT_EQ(argvs, c.argvs) << c.name;
  }
  ::close(leaked);
}

}  // namespace
}  // namespace parloom::core
