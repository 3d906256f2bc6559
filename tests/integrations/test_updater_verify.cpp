/*
 * Drives the arming and consuming of an update marker, a small JSON file that records which
 * version, and optionally which bundle, is expected to run next. The fixture keeps the marker
 * under a temporary home, so a test arms it, consumes it with chosen values and then looks at the
 * file itself. A success removes the marker, while a mismatch or an unusable text leaves it, and
 * several steps build on the marker left by the step before. The last test goes through the calls
 * that take no folder and find it under the home directory.
 */
#include <gtest/gtest.h>

#include "core/json_text.h"
#include "integrations/updater_verify.h"
#include "support/temp_home.h"

namespace parloom::updater_verify {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using parloom::testing::read_file;

struct Verification : ::testing::Test {
  testing::TempHome home;
  // The fixture does not create this folder, so the first arming has to make it.
  fs::path data = home.path() / "data";
  fs::path marker = data / marker_name;

  // Unwraps the outer result so that a test compares only the outcome. An error is reported as a
  // test failure and then looks like "nothing to tell", which is why the tests that expect an
  // error call consume_marker directly.
  std::optional<ordered_json> consume(std::string_view version, std::optional<std::string> bundle = std::nullopt) {
    auto outcome = consume_marker(data, version, bundle);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? *outcome : std::nullopt;
  }
};

TEST_F(Verification, ArmingStoresTheTrimmedVersionAndTheBundle) {
  ASSERT_TRUE(arm_marker(data, " \t1.2.0\n", std::nullopt));
  EXPECT_EQ(read_file(marker), R"({"expectedVersion":"1.2.0"})");
  ASSERT_TRUE(arm_marker(data, "1.3.0", "/Applications/Parloom.app"));
  EXPECT_EQ(read_file(marker), R"({"expectedVersion":"1.3.0","expectedBundle":"/Applications/Parloom.app"})")
      << "a later arming replaces the marker";
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1) << "no temporary left";

  // Without this removal the check after the loop would find the marker of the armings above.
  fs::remove(marker);
  for (const char* blank : {"", "   ", "\t\n"}) {
    const auto armed = arm_marker(data, blank, std::nullopt);
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error(), "expected_version must not be empty");
  }
  EXPECT_FALSE(fs::exists(marker)) << "a refused arming writes nothing";
}

TEST_F(Verification, ArmingIntoAFolderThatCannotBeMadeFails) {
  // A plain file under the folder's name makes creating the folder fail.
  home.write("data", "a file where the folder belongs");
  const auto armed = arm_marker(data, "1.2.0", std::nullopt);
  ASSERT_FALSE(armed);
  EXPECT_TRUE(armed.error().starts_with("write marker failed: ")) << armed.error();
}

TEST_F(Verification, OutcomesOfTheCheck) {
  EXPECT_EQ(consume("0.72.3"), std::nullopt) << "no marker";

  ASSERT_TRUE(arm_marker(data, "0.72.4", std::nullopt));
  EXPECT_EQ(consume("0.72.3"),
            ordered_json({{"outcome", "versionMismatch"}, {"expected", "0.72.4"}, {"actual", "0.72.3"}}));
  EXPECT_TRUE(fs::exists(marker)) << "a mismatch keeps the marker, so the warning comes back";
  EXPECT_EQ(consume("0.72.4.0")->at("outcome"), "versionMismatch") << "versions compare as text";

  ASSERT_TRUE(arm_marker(data, "0.72.4", std::nullopt));
  EXPECT_EQ(consume("0.72.4", "/Applications/Parloom.app"), ordered_json({{"outcome", "success"}}))
      << "without a recorded bundle only the versions count";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(consume("0.72.4"), std::nullopt) << "a second opening finds nothing";
}

TEST_F(Verification, BundlesCompareAfterTheirLinksAreResolved) {
  const fs::path installed = home.path() / "Applications/Parloom.app";
  const fs::path copy = home.path() / "Downloads/Parloom.app";
  fs::create_directories(installed);
  fs::create_directories(copy);
  // The marker will record the path through this link, while the mismatch has to name the folder
  // behind it.
  fs::create_directory_symlink(installed, home.path() / "Linked.app");

  ASSERT_TRUE(arm_marker(data, "1.0.0", (home.path() / "Linked.app").string()));
  EXPECT_EQ(consume("1.0.0", copy.string()),
            ordered_json({{"outcome", "bundlePathMismatch"},
                          {"expected", fs::canonical(installed).string()},
                          {"actual", fs::canonical(copy).string()}}));
  EXPECT_TRUE(fs::exists(marker));

  // The marker from the mismatch is still armed with the link's path. Both that path and the one
  // with "./" in it resolve to the installed folder.
  EXPECT_EQ(consume("1.0.0", (home.path() / "Applications/./Parloom.app").string()),
            ordered_json({{"outcome", "success"}}))
      << "the link and the folder it names are one bundle";

  ASSERT_TRUE(arm_marker(data, "1.0.0", (home.path() / "Gone.app").string()));
  EXPECT_EQ(consume("1.0.0", (home.path() / "Gone.app").string()), ordered_json({{"outcome", "success"}}))
      << "a path that cannot be resolved is compared as written";
}

TEST_F(Verification, AnUnusableMarkerStaysAndTellsNothing) {
  // These are a text that does not parse, a wrong top-level type, a version that is missing, no
  // string or blank, and bytes that are not UTF-8.
  for (const char* text : {"not json", "[]", R"({"expectedBundle":"/x.app"})", R"({"expectedVersion":7})",
                           R"({"expectedVersion":"  "})", "\xff\xfe"}) {
    home.write("data/pending_update.json", text);
    EXPECT_EQ(consume("0.72.3"), std::nullopt) << text;
    EXPECT_EQ(read_file(marker), text) << "left in place";
  }
  home.write("data/pending_update.json", R"({"other":1,"expectedVersion":"0.72.3"})");
  EXPECT_EQ(consume("0.72.3"), ordered_json({{"outcome", "success"}})) << "other keys are ignored";

  // The success above removed the file, so a folder can take its name. It exists but cannot be
  // read as a file, which is an error and not an unusable text.
  fs::create_directories(marker);
  const auto unreadable = consume_marker(data, "0.72.3", std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("consume marker failed: ")) << unreadable.error();
}

TEST_F(Verification, TheCommandsUseTheDataDirectory) {
  ASSERT_TRUE(arm_update_verification("9.9.9"));
  const fs::path stored = home.path() / "Library/Application Support/de.halvard.parloom" / marker_name;
  ASSERT_TRUE(fs::exists(stored));
  EXPECT_EQ(read_file(stored), R"({"expectedVersion":"9.9.9"})") << "a test binary runs from no bundle";
  EXPECT_EQ(fs::status(stored.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a missing data folder is made private";
  // The running version is 0.72.3, so the armed 9.9.9 has to give a mismatch.
  const auto outcome = consume_update_verification();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((**outcome)["outcome"], "versionMismatch");
  EXPECT_EQ((**outcome)["actual"], "0.72.3");
}

}  // namespace
}  // namespace parloom::updater_verify
