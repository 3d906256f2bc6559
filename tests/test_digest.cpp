/*
 * Feeds contradictions_count scripted engine runs and checks when it yields a number and when it
 * yields nothing, then looks at how the engine was called.
 */
#include <gtest/gtest.h>

#include "support/recording_app_handle.h"
#include "digest.h"
#include "support/scripted_engine.h"

namespace parloom::digest {
namespace {

using nlohmann::json;

TEST(Digest, ContradictionsOfTheDefaultKnowledgeBase) {
  parloom::testing::ScriptedEngine engine;
  // The default is the second base, so an implementation that took the first would miss the
  // answers given to "b".
  engine.profiles({{"a", "A"}, {"b", "B"}}, "b");
  parloom::testing::RecordingAppHandle app;
  struct Case {
    json plan;
    std::optional<std::size_t> count;
  };
  // The count is the array's length, empty objects included; a non-zero exit voids even valid
  // output.
  const std::vector<Case> cases = {
      {{{"stdout", R"( {"contradictions":[{"severity":"high"},{},{}]} )"}, {"stderr", "noise"}}, 3},
      {{{"stdout", R"({"contradictions":[]})"}}, 0},
      {{{"stdout", R"({"contradictions":{}})"}}, std::nullopt},
      {{{"stdout", R"([1,2])"}}, std::nullopt},
      {{{"stdout", "kein json"}}, std::nullopt},
      {{{"stdout", R"({"contradictions":[{}]})"}, {"exit", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.dump());
    engine.answer("b", c.plan);
    EXPECT_EQ(contradictions_count(app), c.count);
  }
  EXPECT_EQ(engine.calls().back()["argv"], json::array({"--contradictions"}));
  EXPECT_EQ(engine.calls().back()["url"], "kb:b");
}

}  // namespace
}  // namespace parloom::digest
