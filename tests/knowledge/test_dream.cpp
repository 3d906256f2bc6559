#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "capture/pipeline.h"
#include "core/epoch_seconds.h"
#include "core/process.h"
#include "core/services.h"
#include "core/tool_paths.h"
#include "knowledge/dream.h"
#include "support/commands.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::dream {
namespace {

namespace fs = std::filesystem;
using parloom::testing::read_file;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;
using Text = std::expected<std::string, std::string>;

const fs::path stand_ins = PARLOOM_SOURCE_DIR "/stand-ins/bin";

// A home with Bun and the GBrain stand-in in .bun/bin, and a PATH of one empty folder, so the
// machine's own Node is never found.
class Dream : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() / "empty-path");
    env_.set("PATH", (home_.path() / "empty-path").string());
    env_.unset(core::tools_dir_variable);
    env_.set("PARLOOM_STANDIN_GBRAIN_LOG", log().string());
    env_.unset("PARLOOM_STANDIN_GBRAIN");
    env_.unset("PARLOOM_STANDIN_GBRAIN_CRLF");
    env_.unset("PARLOOM_STANDIN_GBRAIN_DREAM_PAD");
    env_.unset("PARLOOM_STANDIN_BUN");
    link("bun", ".bun/bin/bun");
    link("gbrain", ".bun/bin/gbrain");
  }
  void link(const std::string& tool, const std::string& at) const {
    fs::create_directories((home_.path() / at).parent_path());
    fs::create_symlink(stand_ins / tool, home_.path() / at);
  }
  fs::path log() const { return home_.path() / "gbrain.log"; }
  // Reads the whole log again on each call, which lets the polling loops below watch it grow.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Only the scheduled pass needs this setting: direct runs in these tests succeed without it.
  void enable(bool on = true) const { parloom::testing::write_settings(home_, {{"dream_cycle_enabled", on}}); }

  TempHome home_;
  ScopedEnv env_;
};

// The four phase lines. Tests append the closing line, which differs by dry_run, and expect no
// newline after it.
const std::string five =
    "{\"phase\":\"entities\",\"merged\":2}\n{\"phase\":\"citations\",\"repaired\":1}\n"
    "{\"phase\":\"condense\",\"pages\":3}\n{\"phase\":\"links\",\"added\":4}\n";

TEST_F(Dream, DryAndRealRuns) {
  EXPECT_EQ(run_dream_core(true), Text(five + "{\"done\":true,\"dry_run\":true}"));
  EXPECT_FALSE(fs::exists(last_run_path())) << "a dry run leaves no time stamp";
  // Taken before the run, so the stamp must lie between two clock readings and the test needs no
  // fixed time.
  const auto before = core::now_epoch_seconds();
  EXPECT_EQ(run_dream_core(false), Text(five + "{\"done\":true,\"dry_run\":false}"));
  const auto stamp = read_last_run();
  ASSERT_TRUE(stamp);
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, core::now_epoch_seconds());
  // The marker holds the bare decimal seconds, without a newline.
  EXPECT_EQ(std::to_string(*stamp), read_file(last_run_path()));
  const auto lines = logged();
  // Two runs at three lines each, so index 3 is the second run's argument line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "argv=dream --json --dry-run");
  // The home's Bun folder must come first, ahead of the usual PATH.
  EXPECT_EQ(lines[1], "path=" + home_.path().string() + "/.bun/bin:" + settings::build_path_env());
  EXPECT_EQ(lines[2], "stdin=/dev/null");
  EXPECT_EQ(lines[3], "argv=dream --json");
}

// Failed runs leave a marker too: once GBrain has started, the run counts as the last one whatever
// its outcome.
TEST_F(Dream, Outcomes) {
  struct Case {
    const char* mode;
    bool crlf;
    Text result;
    bool stamped;
  };
  // Ten characters repeated 40 times make 400 characters but 440 bytes, since ä takes two bytes in
  // UTF-8. The expected error therefore ends on a whole character.
  const std::string cut400 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "Fehler-äh-";
    return s;
  }();
  // CRLF output comes back with plain newlines, a silent success gets a fixed German sentence, and
  // a silent failure gives an empty error.
  const std::vector<Case> cases = {
      {"ok", true, five + "{\"done\":true,\"dry_run\":false}", true},
      {"empty", false, "Dream-Cycle abgeschlossen.", true},
      {"fail", false, std::unexpected(cut400), true},
      {"fail-silent", false, std::unexpected(std::string()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ignored;
    // Without this the marker of the previous case would satisfy the check below.
    fs::remove(last_run_path(), ignored);
    env_.set("PARLOOM_STANDIN_GBRAIN", c.mode);
    if (c.crlf) {
      env_.set("PARLOOM_STANDIN_GBRAIN_CRLF", "1");
    } else {
      env_.unset("PARLOOM_STANDIN_GBRAIN_CRLF");
    }
    EXPECT_EQ(run_dream_core(false), c.result);
    EXPECT_EQ(fs::exists(last_run_path()), c.stamped);
  }
}

// Progress lines fill more than the output cap before the summary lines come.
TEST_F(Dream, ARunPastTheOutputCapEndsWithItsRealLastLines) {
  // One MiB more than the cap, so keeping only the beginning of the output would lose the summary.
  env_.set("PARLOOM_STANDIN_GBRAIN_DREAM_PAD", std::to_string(core::max_output_bytes + 1024 * 1024));
  EXPECT_EQ(run_dream_core(false), Text(five + "{\"done\":true,\"dry_run\":false}"));
}

TEST_F(Dream, RunsThatCannotStart) {
  fs::remove(home_.path() / ".bun/bin/gbrain");
  EXPECT_EQ(run_dream_core(false), Text(std::unexpected(std::string("Kein lokales GBrain gefunden."))));

  // Present but not a program: the start fails, and no run is recorded.
  home_.write(".bun/bin/gbrain", "#!/bin/sh\n");
  // Read and write without execute makes the start itself fail, which is a different path from a
  // missing file.
  fs::permissions(home_.path() / ".bun/bin/gbrain", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(run_dream_core(false), Text(std::unexpected(std::string("gbrain dream: Permission denied"))));
  EXPECT_FALSE(fs::exists(last_run_path()));

  // Neither Bun nor Node: the builder's reason.
  fs::remove(home_.path() / ".bun/bin/bun");
  EXPECT_EQ(run_dream_core(false),
            Text(std::unexpected(std::string(
                "gbrain-Aufruf nicht startbar: Weder Bun noch Node verfuegbar -- lokales GBrain kann "
                "nicht gestartet werden. Bitte Bun oder Node installieren und das Onboarding erneut "
                "ausfuehren."))));
}

TEST_F(Dream, LastRunReading) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // Surrounding blanks and one sign are accepted, trailing letters are not. 12345678901234567890
  // is above the 64-bit maximum of about 9.22e18 and gives no value, while the exact minimum still
  // parses.
  const std::vector<Case> cases = {
      {"+5", 5},           {" 7 \n", 7},         {"-3", -3},
      {"abc", std::nullopt}, {"", std::nullopt},   {"12345678901234567890", std::nullopt},
      {"+-5", std::nullopt}, {"5s", std::nullopt}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    home_.write("Library/Application Support/de.halvard.parloom/dream-last-run", c.text);
    EXPECT_EQ(read_last_run(), c.value);
  }
}

TEST_F(Dream, ScheduledPasses) {
  const std::int64_t now = 1'800'000'000;
  // Sets the marker to a given time, or leaves none for nullopt. It is called before each check
  // that depends on age, because a run writes its own marker.
  const auto last_run = [&](std::optional<std::int64_t> at) {
    std::error_code ignored;
    fs::remove(last_run_path(), ignored);
    if (at) core::write_epoch_marker(last_run_path(), *at);
  };
  enable(false);
  EXPECT_EQ(scheduled_pass(now), Pass::disabled);
  enable();
  // The limit is 72,000 seconds, or 20 hours: one second less is too recent, exactly 72,000 runs.
  last_run(now - 71'999);
  EXPECT_EQ(scheduled_pass(now), Pass::too_recent);
  last_run(now - 72'000);
  EXPECT_EQ(scheduled_pass(now), Pass::ran);
  // Subtracting this value from now would exceed the 64-bit range, so a plain age calculation
  // would not work here.
  last_run(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(scheduled_pass(now), Pass::ran) << "no overflow on a far past";
  last_run(std::nullopt);
  EXPECT_EQ(scheduled_pass(now), Pass::ran);
  EXPECT_EQ(logged().size(), 9u) << "three runs, three log lines each";
  fs::remove(home_.path() / ".bun/bin/gbrain");
  last_run(std::nullopt);
  EXPECT_EQ(scheduled_pass(now), Pass::not_installed);
}

// What the status shows and what the schedule waits for is the file: a run whose marker cannot be
// written shows no last run, and the next hourly check runs again.
TEST_F(Dream, AMarkerThatCannotBeWrittenLeavesNoLastRunAndTheNextCheckRuns) {
  enable();
  // A folder in the marker's place can neither be read nor written.
  fs::create_directories(last_run_path());
  EXPECT_EQ(scheduled_pass(core::now_epoch_seconds()), Pass::ran);
  EXPECT_EQ(dream_status().at("last_run"), nullptr);
  // One hour is far below the 20-hour limit, so only the absent marker can explain this second
  // run.
  EXPECT_EQ(scheduled_pass(core::now_epoch_seconds() + 3600), Pass::ran);
  EXPECT_EQ(logged().size(), 6u) << "two runs";
}

TEST_F(Dream, OneRunAtATime) {
  enable();
  env_.set("PARLOOM_STANDIN_GBRAIN", "slow");
  env_.set("PARLOOM_STANDIN_GBRAIN_DELAY", "2");
  // A dry run writes no marker, so the scheduled check below cannot answer too_recent in place of
  // busy.
  auto first = std::async(std::launch::async, [] { return run_dream_core(true); });
  // The slow run is going once GBrain has logged it.
  for (int i = 0; i < 500 && logged().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run_dream_core(false), Text(std::unexpected(std::string("Dream-Cycle läuft bereits."))));
  EXPECT_EQ(scheduled_pass(core::now_epoch_seconds()), Pass::busy);
  EXPECT_TRUE(first.get());
  // Three lines belong to the first run alone: both refused calls ended before starting GBrain.
  EXPECT_EQ(logged().size(), 3u);
}

TEST_F(Dream, SchedulerChecksEachIntervalAndEndsAtOnceWhenIdle) {
  enable();
  core::Services services;
  parloom::testing::RecordingAppHandle app;
  start_scheduler(app, services, {.interval = std::chrono::milliseconds(50)});
  // Waits up to five seconds (500 times 10 ms) and goes on as soon as the first run is logged.
  for (int i = 0; i < 500 && logged().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(logged().size(), 3u) << "one run, then the last run defers the next";
  const auto started = std::chrono::steady_clock::now();
  // Covers about four 50 ms intervals, in which the fresh marker must hold back further runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(services.stop(std::chrono::seconds(2)));
  // The measured time includes the 200 ms sleep, so stopping has to take less than about 800 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(logged().size(), 3u);
}

// The command runs although the setting is off, and afterwards the status shows the same time as
// the marker file.
TEST_F(Dream, StatusAndCommands) {
  parloom::testing::CommandHarness harness;
  EXPECT_EQ(harness.call("dream_status")->dump(), R"({"available":true,"enabled":false,"last_run":null})");
  EXPECT_TRUE(harness.call("run_dream", {{"dryRun", false}}));
  const auto status = harness.call("dream_status");
  EXPECT_EQ(status->at("last_run"), core::ipc::Value(*read_last_run()));
  fs::remove(home_.path() / ".bun/bin/gbrain");
  EXPECT_EQ(harness.call("dream_status")->at("available"), false);
}

}  // namespace
}  // namespace parloom::dream
