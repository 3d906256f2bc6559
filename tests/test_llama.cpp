/*
 * Runs the health query and the status record of the llama module in a temporary home where a
 * fixture decides what curl prints for each port. Each test creates the home first and hands it to
 * the fixture, so the two have to be declared in that order.
 */
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "llama.h"
#include "support/health_fixture.h"
#include "support/temp_home.h"

namespace parloom::llama {
namespace {

using parloom::testing::HealthFixture;
using parloom::testing::TempHome;

TEST(LlamaHttpCode, ReadsCurlsOutputAsAnUnsignedNumber) {
  // One sign, leading blanks and the final newline are accepted, while any other leftover turns
  // the whole output into 0. The last row does not fit 32 bits (the maximum is 4294967295) and
  // gives 0 too.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"200", 200}, {"+200", 200}, {" 503\n", 503}, {"000", 0},  {"", 0},
      {"20x", 0},   {"-200", 0},   {"2 00", 0},     {"++200", 0}, {"99999999999", 0},
  };
  for (const auto& [printed, expected] : cases) {
    TempHome home;
    HealthFixture servers(home, {{embed_port, printed}});
    EXPECT_EQ(http_code(health_url(embed_port)), expected) << "curl printed \"" << printed << "\"";
  }
}

TEST(LlamaHttpCode, ACurlThatCannotStartGivesZero) {
  TempHome home;
  HealthFixture servers(home, {{embed_port, "200"}});
  servers.set("PATH", (home.path() / "empty").string());
  servers.set(core::tools_dir_variable, (home.path() / "no-tools").string());
  EXPECT_EQ(http_code(health_url(embed_port)), 0u);
}

TEST(LlamaStatus, FilesAndHealthOfBothServers) {
  TempHome home;
  HealthFixture servers(home, {{embed_port, "200"}, {rerank_port, "503"}});
  EXPECT_EQ(core::to_json_text(core::codec::encode(status())),
            R"({"binary":false,"embed_model":false,"rerank_model":false,"embed_running":true,"rerank_running":false})");
  // The order is part of the check: the embed port is asked before the rerank port.
  EXPECT_EQ(servers.requests(), (std::vector{HealthFixture::health_request(embed_port),
                                             HealthFixture::health_request(rerank_port)}));

  const std::string data = "Library/Application Support/de.halvard.parloom/llama/";
  home.write(data + "bin/llama-server", "");
  home.write(data + "models/bge-reranker-v2-m3.gguf", "");
  std::filesystem::create_directories(home.path() / data / "models/bge-m3.gguf");  // not a file
  const auto seen = status();
  EXPECT_TRUE(seen.binary);
  EXPECT_FALSE(seen.embed_model);
  EXPECT_TRUE(seen.rerank_model);
  EXPECT_EQ(server_bin(), home.path() / data / "bin/llama-server");
  EXPECT_EQ(model_path("x.gguf"), home.path() / data / "models/x.gguf");
}

}  // namespace
}  // namespace parloom::llama
