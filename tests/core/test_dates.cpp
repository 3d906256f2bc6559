/*
 * Checks that date formats and BSD-style adjustments answer from a pinned clock, and that a
 * failing date program yields no value.
 */
#include <gtest/gtest.h>

#include "core/dates.h"
#include "support/scripted_engine.h"

namespace parloom::core {
namespace {

using parloom::testing::ScriptedEngine;

TEST(DateField, BsdArgumentsThroughTheDateProgram) {
  ScriptedEngine engine;  // puts the stand-in date first
  engine.env.set("PARLOOM_STANDIN_DATE_NOW", "2026-03-01T09:00:00");
  EXPECT_EQ(date_field("%F"), "2026-03-01");
  // 2026 is no leap year, so one day back is 28 February.
  EXPECT_EQ(date_field_with({"-v-1d", "+%F"}), "2026-02-28");
  EXPECT_EQ(date_field("%u"), "7");
  engine.env.set("PARLOOM_STANDIN_DATE_FAIL", "1");
  EXPECT_EQ(date_field("%F"), std::nullopt);
}

}  // namespace
}  // namespace parloom::core
