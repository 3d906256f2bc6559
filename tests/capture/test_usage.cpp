/*
 * Checks daily usage counts kept as JSON, mapping a day to names and their counts, with today
 * pinned to 2026-03-02. Each test has its own temporary home, fills the statistics file by hand or
 * through record, and reads it back raw, parsed or summed. The date must be set before anything
 * records or sums, because windows and the dropping of old days count back from it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture/usage.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::usage {
namespace {

using parloom::testing::read_file;

struct Usage : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv env;

  Usage() {
    env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-02");
  }

  void store(const std::string& text) const {
    std::filesystem::create_directories(stats_path().parent_path());
    std::ofstream(stats_path()) << text;
  }
};

TEST_F(Usage, WindowsAcrossAMonthBoundary) {
  // With today at 03-02, {13, 7} runs from 02-17 to 02-23, both ends included: 10 + 100 = 110. The
  // large counts on 02-16 and 03-03 would expose a window one day too wide.
  store(R"({"2026-02-16":{"fragen":1000},"2026-02-17":{"fragen":10},"2026-02-23":{"fragen":100},
            "2026-02-24":{"fragen":1,"dossier":2},"2026-02-28":{"fragen":3},"2026-03-01":{"x":4},
            "2026-03-02":{"fragen":5},"2026-03-03":{"fragen":10000}})");
  struct Case {
    std::uint32_t from, to, sum;
  };
  for (const auto& c : {Case{0, 0, 5}, Case{6, 0, 15}, Case{13, 7, 110}, Case{1, 1, 4}, Case{60, 30, 0}}) {
    EXPECT_EQ(sum_window(c.from, c.to), c.sum) << c.from << ".." << c.to;
  }
}

TEST_F(Usage, RecordingCreatesCountsAndDropsOldDays) {
  record("fragen");
  EXPECT_EQ(read_file(stats_path()), R"({"2026-03-02":{"fragen":1}})");

  // 2026-01-01 is exactly 60 days back, 2025-12-31 is 61.
  store(R"({"2025-12-31":{"fragen":1},"2026-01-01":{"fragen":2},"2026-01-02":{"fragen":3},"2026-03-02":{"fragen":1}})");
  record("fragen");
  record("dossier");
  const Stats expected = {{"2026-01-01", {{"fragen", 2}}},
                          {"2026-01-02", {{"fragen", 3}}},
                          {"2026-03-02", {{"dossier", 1}, {"fragen", 2}}}};
  EXPECT_EQ(read_stats(), expected) << "the day 60 days back stays, the one before goes";
}

TEST_F(Usage, DamagedFilesCountAsEmpty) {
  // The last text holds 2^32, one more than a 32-bit count can take.
  for (const char* text : {"{kaputt", R"({"2026-03-02":{"fragen":-1}})", R"({"2026-03-02":{"fragen":"1"}})",
                           R"({"2026-03-02":[1]})", "[]", R"({"2026-03-02":{"fragen":4294967296}})"}) {
    store(text);
    EXPECT_TRUE(read_stats().empty()) << text;
    EXPECT_EQ(sum_window(0, 0), 0u) << text;
  }
  // Recording over the damaged file left by the loop starts again from an empty table.
  record("fragen");
  EXPECT_EQ(read_file(stats_path()), R"({"2026-03-02":{"fragen":1}})");
}

TEST_F(Usage, WithoutADateNothingIsCounted) {
  env.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  record("fragen");
  EXPECT_FALSE(std::filesystem::exists(stats_path()));
  // Even a valid file sums to zero, since no window can be placed without today.
  store(R"({"2026-03-02":{"fragen":5}})");
  EXPECT_EQ(sum_window(0, 0), 0u);
}

TEST_F(Usage, RecordsAtTheSameTimeLoseNoCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Reading, adding and writing back must not interleave between threads, or the sum falls below
    // 8 * 5 = 40.
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) record("fragen");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sum_window(0, 0), 40u);
}

}  // namespace
}  // namespace parloom::usage
