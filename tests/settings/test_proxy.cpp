#include <gtest/gtest.h>

#include "settings/proxy.h"
#include "settings/settings.h"
#include "support/temp_home.h"

namespace parloom::proxy {
namespace {

using Pairs = core::EnvPairs;

struct ParseCase {
  const char* what;
  std::string output;
  Pairs expected;
};

const std::string full =
    "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n    1 : 169.254/16\n  }\n"
    "  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : proxy.example\n  HTTPSEnable : 1\n"
    "  HTTPSPort : 3128\n  HTTPSProxy : proxy.example\n}\n";

TEST(ScutilProxy, Parsing) {
  const std::string no_proxy = "localhost,127.0.0.1,::1,*.local,169.254/16";
  // The lists are compared whole, so order counts: HTTPS before HTTP before NO_PROXY, and the
  // upper-case spelling first in each pair. A missing port becomes 8080, and a proxy without a
  // host gives no pair at all.
  const std::vector<ParseCase> cases = {
      {"both proxies with exceptions", full,
       {{"HTTPS_PROXY", "http://proxy.example:3128"}, {"https_proxy", "http://proxy.example:3128"},
        {"HTTP_PROXY", "http://proxy.example:3128"}, {"http_proxy", "http://proxy.example:3128"},
        {"NO_PROXY", no_proxy}, {"no_proxy", no_proxy}}},
      {"nothing enabled, exceptions present",
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : *.local\n  }\n  HTTPEnable : 0\n}\n", {}},
      {"https enabled without a host, http on without a port",
       "<dictionary> {\n HTTPSEnable : 1\n HTTPSProxy : \n HTTPEnable : 1\n HTTPProxy : p\n}\n",
       {{"HTTP_PROXY", "http://p:8080"}, {"http_proxy", "http://p:8080"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"}, {"no_proxy", "localhost,127.0.0.1,::1"}}},
      {"CRLF lines and a trailing blank after the enable value",
       "<dictionary> {\r\n  HTTPSEnable : 1 \r\n  HTTPSProxy : s\r\n}\r\n",
       {{"HTTPS_PROXY", "http://s:8080"}, {"https_proxy", "http://s:8080"},
        {"NO_PROXY", "localhost,127.0.0.1,::1"}, {"no_proxy", "localhost,127.0.0.1,::1"}}},
      {"enable must be exactly 1", "HTTPEnable : true\nHTTPProxy : p\n", {}},
      {"empty output", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_scutil_proxy(c.output), c.expected);
  }
}

// The system proxy is read once per process, so this binary runs with a proxy configured
// throughout; the settings environment tests run without one.
TEST(ScutilProxy, SystemProxyReachesEveryGbrainEnvironmentLast) {
  parloom::testing::TempHome home;
  const auto file = home.write("scutil.txt", full);
  ::setenv("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin", 1);
  ::setenv("PARLOOM_STANDIN_SCUTIL_PROXY", file.c_str(), 1);
  // This has to be the first call in the process, with both variables already set, because later
  // calls repeat its answer.
  const Pairs first = system_proxy_env();
  ::unsetenv("PARLOOM_STANDIN_SCUTIL_PROXY");
  EXPECT_EQ(first, parse_scutil_proxy(full));
  EXPECT_EQ(system_proxy_env(), first) << "the first answer is kept for the process";

  settings::Settings s;
  s.gbrain_profiles = {{"r", "", "https://x", "", "", "", "", "", "", false}};
  const Pairs env = settings::env_for_gbrain(s, "r").value().pairs;
  // Guards the end() - 6 below, which would otherwise step in front of a shorter list. Six is
  // three names in two spellings each.
  ASSERT_GE(env.size(), 6u);
  EXPECT_EQ(Pairs(env.end() - 6, env.end()), first);
  ::unsetenv("PARLOOM_TOOLS_DIR");
}

}  // namespace
}  // namespace parloom::proxy
