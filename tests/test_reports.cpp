/*
 * Checks the report helpers by comparing their results with expected text. The two string helpers
 * are pure table tests. The think and date tests run against a ScriptedEngine, which has to exist
 * before the call because its plans and environment variables decide what comes back.
 */
#include <gtest/gtest.h>

#include "support/recording_app_handle.h"
#include "reports.h"
#include "support/scripted_engine.h"

namespace parloom::reports {
namespace {

using parloom::testing::ScriptedEngine;

TEST(SanitizeFilename, MapsTrimsAndCuts) {
  // The NUL label passes its length, as the literal would otherwise end after "a". The literal
  // split after \x01 keeps the digit 1 out of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "-"},
      {"Bericht: Q3/2026", "Bericht- Q3-2026"},
      {std::string("a\0b", 3), "a-b"},
      {"\tWoche\x01" "1\x7f", "Woche 1"},
      {"x\xC2\x85y\xC2\x9Fz", "x y z"},  // C1 controls, two bytes each
      {"   ", "Bericht"},
      {"", "Bericht"},
      {"\x01\x02", "Bericht"},
      {std::string(100, 'L'), std::string(80, 'L')},
      {"  " + std::string(79, 'a') + " b", std::string(79, 'a')},  // cut, then trimmed again
  };
  for (const auto& [label, expected] : cases) {
    EXPECT_EQ(sanitize_filename(label), expected) << label;
  }
  // "ä" takes two bytes in UTF-8, so 200 bytes go in and 80 characters make 160.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "ä";
  EXPECT_EQ(sanitize_filename(umlauts).size(), 160u) << "80 characters, not bytes";
}

TEST(ExtractAnswer, TheAnswerTextOrTheTrimmedOutput) {
  // Only a string under "answer" in an object is unwrapped, and it keeps its whitespace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"answer":"  Ja.\n","citations":["a"]} )", "  Ja.\n"},
      {R"({"answer":42})", R"({"answer":42})"},
      {" {\"answer\":null}\n", "{\"answer\":null}"},
      {"  Nur Text \n", "Nur Text"},
      {R"(["answer"])", R"(["answer"])"},
      {"", ""},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(extract_answer(raw), expected) << raw;
}

TEST(RunThink, OutputAsReadOrTheFailure) {
  ScriptedEngine engine;
  engine.profiles({{"a", "Alpha"}, {"b", "Beta"}});
  parloom::testing::RecordingAppHandle app;
  const std::vector<std::tuple<nlohmann::json, std::expected<std::string, std::string>>> cases = {
      {{{"stdout", "  Antwort \n"}}, "  Antwort \n"},
      {{{"stdout", ""}}, ""},
      {{{"stdout", "x"}, {"stderr", "  kaputt\n"}, {"exit", 3}}, std::unexpected(std::string("kaputt"))},
      {{{"stdout", "x"}, {"exit", 1}}, std::unexpected(std::string("think fehlgeschlagen"))},
  };
  for (const auto& [plan, expected] : cases) {
    engine.answer("b", plan);
    EXPECT_EQ(run_think(app, "b", "Was ist neu?"), expected) << plan.dump();
  }
  EXPECT_EQ(engine.calls().at(0)["argv"], nlohmann::json({"--think", "Was ist neu?"}));
}

TEST(DateField, BsdArgumentsThroughTheDateProgram) {
  ScriptedEngine engine;  // puts the stand-in date first
  engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-01T09:00:00");
  EXPECT_EQ(date_field("%F"), "2026-03-01");
  EXPECT_EQ(date_field_with({"-v-1d", "+%F"}), "2026-02-28");
  // 1 March 2026 is a Sunday, and %u counts from Monday as 1.
  EXPECT_EQ(date_field("%u"), "7");
  engine.env.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  EXPECT_EQ(date_field("%F"), std::nullopt);
}

}  // namespace
}  // namespace parloom::reports
