#include <gtest/gtest.h>

#include "core/json_text.h"
#include "support/health_fixture.h"
#include "support/temp_home.h"
#include "transcribe.h"

namespace parloom::transcribe {
namespace {

using parloom::testing::HealthFixture;
using parloom::testing::TempHome;

TEST(TranscribeStatus, ModelNeedsBothFilesAndRunningNeedsHealth200) {
  struct Case {
    std::vector<std::string> files;
    std::string code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "000", R"({"binary":false,"model":false,"running":false})"},
      {{"bin/llama-server", "models/voxtral-mini-3b.gguf"}, "503",
       R"({"binary":true,"model":false,"running":false})"},
      {{"models/voxtral-mini-3b-mmproj.gguf", "models/voxtral-mini-3b.gguf"}, "200",
       R"({"binary":false,"model":true,"running":true})"},
  };
  for (const auto& c : cases) {
    TempHome home;
    HealthFixture servers(home, {{port, c.code}});
    for (const auto& f : c.files) home.write("Library/Application Support/de.halvard.parloom/llama/" + f, "");
    EXPECT_EQ(core::to_json_text(core::codec::encode(status())), c.expected) << c.expected;
    EXPECT_EQ(servers.requests(), std::vector<std::vector<std::string>>{HealthFixture::health_request(port)});
  }
}

}  // namespace
}  // namespace parloom::transcribe
