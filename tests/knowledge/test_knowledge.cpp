/*
 * Builds knowledge reports from scripted engine answers and compares the Markdown. A report asks
 * for the page list, then the contradictions, then a summary paragraph whose prompt carries the
 * numbers found so far. Two kinds of previous-period values appear: questions come from dated
 * usage statistics, while changed pages come from a count stored under the report's key by an
 * earlier build. The last tests cover a missing date and the contradiction count on its own.
 */
#include <gtest/gtest.h>

#include "knowledge/knowledge.h"
#include "settings/settings.h"
#include "support/recording_app_handle.h"
#include "support/scripted_engine.h"

namespace parloom::knowledge {
namespace {

using nlohmann::json;
using parloom::testing::read_file;

const std::string data = "Library/Application Support/de.halvard.parloom/";

// A null type leaves the key out altogether, so a page without a type can be told apart from one
// with an empty type.
json page(const char* slug, json type, json updated) {
  json p = {{"slug", slug}, {"updated_at", std::move(updated)}};
  if (!type.is_null()) p["type"] = std::move(type);
  return p;
}

// A knowledge base on 2025-03-15 with ten pages, two contradictions and a summary paragraph.
class Knowledge : public ::testing::Test {
 protected:
  // The fixed date puts pages on both sides of the weekly limit: 2025-03-08 still counts,
  // 2025-03-07T23:59 does not. Page j has a number as its date and is not counted either, which
  // leaves 8 of 10.
  void SetUp() override {
    engine_.env.set("PARLOOM_STANDIN_DATE_NOW", "2025-03-15");
    engine_.profiles({{"a", "A"}});
    pages_ = json::array({page("a", "person", "2025-03-08T10:00:00Z"), page("b", "person", "2025-03-14"),
                          page("c", "note", "2025-03-07T23:59"), page("d", nullptr, "2025-03-15"),
                          page("e", "", "2025-03-15"), page("f", "project", "2025-03-09"),
                          page("g", "meeting", "2025-03-10"), page("h", "idea", "2025-03-11"),
                          page("i", "zeta", "2025-03-12"), page("j", "note", 5)});
    plan(pages_.dump(), 0);
    // For the weekly report the 15th and the 10th add up to 2 + 1 = 3 questions, and the 5th falls
    // into the previous period with 4.
    engine_.home.write(data + "usage-stats.json",
                       R"({"2025-03-15":{"fragen":2},"2025-03-10":{"dossier":1},"2025-03-05":{"fragen":4}})");
  }
  // Scripts one answer per engine flag. The defaults describe a working engine, so a test passes
  // only the parts it wants to fail.
  void plan(const std::string& list, int list_exit, json contradictions = {{"stdout", R"({"contradictions":[{},{}]})"}},
            json think = {{"stdout", R"({"answer":"Absatz."})"}}) {
    engine_.answer("a", {{"flags",
                          {{"--list-pages", {{"stdout", list}, {"exit", list_exit}}},
                           {"--contradictions", std::move(contradictions)},
                           {"--think", std::move(think)}}}});
  }
  // The key selects the stored count: building again with the same key shows a previous value, a
  // new key shows none.
  std::string build(const char* key = "wk", const char* frequency = "weekly") {
    return build_knowledge_markdown(app_, key, "Wissensbericht", frequency, "a");
  }

  parloom::testing::ScriptedEngine engine_;
  parloom::testing::RecordingAppHandle app_;
  json pages_;
};

const std::string weekly_head =
    "# Wissensbericht\n\n## Kennzahlen (letzte 7 Tage)\n\n- **Bestand:** 10 Notizen\n";
// Types are counted over changed pages only, so "note" is absent. A missing and an empty type both
// become "sonstiges". Five types are listed, by count and then by name, which drops "zeta".
const std::string weekly_rest =
    "- **Je Typ:** person 2 · sonstiges 2 · idea 1 · meeting 1 · project 1\n"
    "- **Fragen aus der App:** 3 (Vorperiode: 4)\n- **Offene Widersprüche:** 2\n\n"
    "## Das hat sich getan\n\nAbsatz.\n";

TEST_F(Knowledge, WeeklyReportAsOneDocumentThenWithThePreviousRun) {
  EXPECT_EQ(build(), weekly_head + "- **Neu/aktualisiert:** 8\n" + weekly_rest);
  // Same pages, same key: the 8 stored by the first build now appears as the previous value.
  EXPECT_EQ(build(), weekly_head + "- **Neu/aktualisiert:** 8 (Vorperiode: 8)\n" + weekly_rest);
  EXPECT_EQ(json::parse(read_file(last_counts_path())), json({{"wk", 8}}));
  const auto calls = engine_.calls();
  EXPECT_EQ(calls[0]["argv"], json::array({"--list-pages"}));
  EXPECT_EQ(calls[1]["argv"], json::array({"--contradictions"}));
  // The prompt repeats the 8 changed pages and 3 questions, so it can only be put together after
  // the list has been read.
  EXPECT_EQ(calls[2]["argv"],
            json::array({"--think",
                         "Fasse für einen kurzen Wissensbericht in EINEM Absatz (3-4 Sätze) zusammen, was "
                         "sich in meinem Second Brain im Zeitraum (letzte 7 Tage) inhaltlich getan hat. "
                         "Kennzahlen als Kontext: 8 Notizen neu/aktualisiert, 3 Fragen gestellt. Nenne 1-2 "
                         "konkrete inhaltliche Entwicklungen aus den Notizen des Zeitraums. Gib NUR den "
                         "Absatz aus."}));
}

// Yesterday is included for pages: b from the 14th plus d and e from the 15th make 3. Questions
// count 2, from the 15th.
TEST_F(Knowledge, DailyReportCountsFromYesterday) {
  EXPECT_EQ(build("tag", "daily"),
            "# Wissensbericht\n\n## Kennzahlen (heute)\n\n- **Bestand:** 10 Notizen\n"
            "- **Neu/aktualisiert:** 3\n- **Je Typ:** sonstiges 2 · person 1\n"
            "- **Fragen aus der App:** 2 (Vorperiode: 0)\n- **Offene Widersprüche:** 2\n\n"
            "## Das hat sich getan\n\nAbsatz.\n");
}

TEST_F(Knowledge, AFailedListKeepsTheStoredCount) {
  // This build only stores the count of 8 that the last check looks for.
  build();
  plan("kaputt", 1, {{"exit", 1}}, {{"stderr", "weg"}, {"exit", 1}});
  EXPECT_EQ(build(),
            "# Wissensbericht\n\n## Kennzahlen (letzte 7 Tage)\n\n- Bestand: nicht verfügbar\n"
            "- Neu/aktualisiert: nicht verfügbar\n- **Fragen aus der App:** 3 (Vorperiode: 4)\n"
            "- Widersprüche: nicht verfügbar\n");
  // The summary is still requested when the list fails, with words in place of the number. As that
  // request fails too, the report ends without its closing section.
  EXPECT_NE(engine_.calls().back()["argv"][1].get<std::string>().find("unbekannt viele Notizen"), std::string::npos);
  plan(pages_.dump(), 0);
  // Had the failed build stored a count of its own, the previous value would no longer be 8.
  EXPECT_NE(build().find("- **Neu/aktualisiert:** 8 (Vorperiode: 8)\n"), std::string::npos);
}

TEST_F(Knowledge, PageListShapes) {
  struct Case {
    std::string list;
    std::string lines;
  };
  // Valid JSON of an unexpected shape counts as an empty list, unlike a failed call, which is
  // reported as not available. With no changed pages the type line is left out.
  const std::vector<Case> cases = {
      {"{}", "- **Bestand:** 0 Notizen\n- **Neu/aktualisiert:** 0\n"},
      {R"({"pages":[{"type":"x","updated_at":"2025-03-15"}]})",
       "- **Bestand:** 1 Notizen\n- **Neu/aktualisiert:** 1\n- **Je Typ:** x 1\n"},
      {"\"text\"", "- **Bestand:** 0 Notizen\n- **Neu/aktualisiert:** 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    plan(c.list, 0);
    // Using the list text as key gives each case its own stored count, so no previous value
    // appears in the expected lines. The second build runs only when the check fails.
    EXPECT_NE(build(c.list.c_str()).find("\n\n" + c.lines + "- **Fragen"), std::string::npos) << build(c.list.c_str());
  }
}

// With no current date there is no limit to compare against, so both the page from 1999 and the
// one without a date are counted.
TEST(KnowledgeRender, WithoutDatesEveryPageIsChanged) {
  parloom::testing::ScriptedEngine engine;
  engine.env.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  engine.profiles({{"a", "A"}});
  engine.answer("a", {{"flags", {{"--list-pages", {{"stdout", R"([{"slug":"x"},{"slug":"y","updated_at":"1999"}])"}}}}}});
  parloom::testing::RecordingAppHandle app;
  EXPECT_NE(build_knowledge_markdown(app, "k", "T", "weekly", "a").find("- **Neu/aktualisiert:** 2\n"),
            std::string::npos);
}

TEST(KnowledgeContradictions, ContradictionsOfTheDefaultKnowledgeBase) {
  parloom::testing::ScriptedEngine engine;
  // The second argument makes b the default, so an answer scripted for b proves which knowledge
  // base was asked.
  engine.profiles({{"a", "A"}, {"b", "B"}}, "b");
  parloom::testing::RecordingAppHandle app;
  struct Case {
    json plan;
    std::optional<std::size_t> count;
  };
  // Zero and no value differ: an empty array is a real count of 0, while a wrong shape, text that
  // is not JSON or a non-zero exit gives nothing. The last case has a usable array and is still
  // rejected for its exit code.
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
    EXPECT_EQ(contradictions_count(app, settings::load()), c.count);
  }
  EXPECT_EQ(engine.calls().back()["argv"], json::array({"--contradictions"}));
  EXPECT_EQ(engine.calls().back()["url"], "kb:b");
}

}  // namespace
}  // namespace parloom::knowledge
