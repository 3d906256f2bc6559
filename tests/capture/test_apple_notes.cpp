/*
 * Checks how Apple Notes is reached through osascript and how folder and note names become strings
 * fit for file names. The osascript tests run whatever lies in PARLOOM_TOOLS_DIR, and
 * PARLOOM_STANDIN_OSASCRIPT picks how the script there behaves. Its answer comes back as
 * std::expected, so a test can compare either the output or the exact German error text. The other
 * tests call the string functions directly with tables of input and result. Of these unique_name
 * depends on earlier calls, through the set of used names its caller passes in.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "capture/apple_notes.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::apple_notes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parloom::testing::ScopedEnv;
using parloom::testing::TempHome;

const std::string folder_args = "tell application \"Notes\" to get name of every folder";

class RunOsascript : public ::testing::Test {
 protected:
  // Both script variables are cleared because a value inherited from the shell that runs the tests
  // would change the answers.
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.unset("PARLOOM_STANDIN_OSASCRIPT");
    env_.unset("PARLOOM_STANDIN_NOTES");
  }
  ScopedEnv env_;
};

TEST_F(RunOsascript, AnswersEachOutcomeWithItsText) {
  struct Case {
    const char* mode;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"", std::string("Notizen\n")},
      {"deny", std::unexpected(std::string("Notizen.app-Zugriff fehlgeschlagen (Automations-Freigabe erteilt? "
                                           "Systemeinstellungen > Datenschutz & Sicherheit > Automatisierung)"))},
      {"latin1", std::unexpected(std::string("osascript-Ausgabe ist kein gültiges UTF-8"))},
  };
  for (const auto& c : cases) {
    env_.set("PARLOOM_STANDIN_OSASCRIPT", c.mode);
    EXPECT_EQ(run_osascript({"-e", folder_args}, 10s), c.expected) << c.mode;
  }
}

TEST_F(RunOsascript, AHangingScriptEndsWithinItsLimit) {
  env_.set("PARLOOM_STANDIN_OSASCRIPT", "hang");
  // The script gets 1 s and the whole call must return within 2 s, so ending a hanging script may
  // cost at most one more second.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = run_osascript({"-e", folder_args}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(answer, std::unexpected(std::string("Zeitüberschreitung beim Notizen-Zugriff (evtl. wartet eine "
                                                "Automations-Freigabe auf Bestätigung)")));
}

TEST_F(RunOsascript, TakesAWholeMebibyte) {
  env_.set("PARLOOM_STANDIN_OSASCRIPT", "flood");
  const auto answer = run_osascript({"-e", folder_args}, 10s);
  ASSERT_TRUE(answer) << answer.error();
  // That is 1,048,576 bytes, far more than a pipe holds at once, so the output has to be read
  // while the script is still writing.
  EXPECT_EQ(answer->size(), std::size_t{1} << 20);
}

TEST_F(RunOsascript, AMissingRunnerCannotStart) {
  TempHome home;
  env_.set("PARLOOM_TOOLS_DIR", (home.path() / "tools").string());
  // The runner exists but cannot be executed, which tests a failed start and not a script that ran
  // and failed.
  fs::create_directories(home.path() / "tools");
  home.write("tools/osascript", "#!/bin/sh\n");  // not executable
  const auto answer = run_osascript({"-e", folder_args}, 5s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("osascript nicht startbar: ")) << answer.error();
}

TEST(AppleNotesFolders, SplitsAtCommaAndBlank) {
  ScopedEnv env;
  env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
  env.unset("PARLOOM_STANDIN_OSASCRIPT");
  // The third folder's name contains the separator itself, so it cannot be told from two folders
  // and comes back as "Rezepte" and "alt".
  env.set("PARLOOM_STANDIN_NOTES", R"({"Notizen": [], "Arbeit": [], "Rezepte, alt": []})");
  EXPECT_EQ(apple_notes_folders(), (std::vector<std::string>{"Notizen", "Arbeit", "Rezepte", "alt"}));
}

TEST(SplitFolders, KeepsOrderAndRepeatsDropsEmpties) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Notizen, Arbeit, Privat\n", {"Notizen", "Arbeit", "Privat"}},
      {"  A,B, Notizen \n", {"A,B", "Notizen"}},  // only ", " splits
      {"A, , B, A", {"A", "B", "A"}},
      {"\n", {}},
      {"", {}},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(split_folders(output), expected) << output;
}

TEST(SanitizeFilename, ReplacesTrimsAndCuts) {
  const std::string two_hundred(200, 'x');
  // The explicit lengths 12 and 5 count the raw bytes; without the 5, the string would end at its
  // NUL and lose the x. The literal is split after \x01 because the e of "end" would otherwise be
  // read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b: c", "a-b- c"},
      {"   ", "Notiz"},
      {"", "Notiz"},
      {std::string("tab\there\x01" "end", 12), "tab here end"},
      {std::string("nul\0x", 5), "nul-x"},
      {"  " + two_hundred + "  ", std::string(120, 'x')},
      {"\xC2\x85" "Rand \xC2\x9F", "Rand"},  // C1 controls become blanks and are trimmed
      {"Plan", "Plan"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sanitize_filename(name), expected) << name;
}

TEST(SanitizeFilename, WideNamesFitTheFileNameLimitWithSuffix) {
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";  // 4 bytes each
  const std::string name = sanitize_filename(emoji);
  // The suffix takes 5 bytes and 3 more are reserved, so the name may have at most 247 bytes, or
  // 244 in whole 4-byte characters. The input has 520 bytes, and a cut at 120 characters alone
  // would still leave 480.
  EXPECT_LE(name.size() + std::string(" (99)").size() + 3, 255u);
  EXPECT_EQ(name.size() % 4, 0u);  // cut at a character boundary
  EXPECT_GT(name.size(), 200u);
}

TEST(UniqueName, ComparesLowerCasedAndCounts) {
  // The set lives across the whole loop, so each result depends on the names before it. "PLAN (2)"
  // collides with the "plan (2)" handed out earlier and gets a suffix of its own.
  std::set<std::string> used;
  std::vector<std::string> chosen;
  for (const char* name : {"Plan", "plan", "Plan", "Notiz", "Notiz", "PLAN (2)"}) {
    chosen.push_back(unique_name(name, used));
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"Plan", "plan (2)", "Plan (3)", "Notiz", "Notiz (2)", "PLAN (2) (2)"}));
}

TEST(UniqueName, NamesThatAreOneFileOnACaseInsensitiveDiskAreCounted) {
  using Names = std::vector<std::string>;
  const std::pair<Names, Names> cases[] = {
      {{"Übung", "übung", "ÜBUNG"}, {"Übung", "übung (2)", "ÜBUNG (3)"}},
      {{"Straße", "STRASSE"}, {"Straße", "STRASSE (2)"}},            // a fold to two letters
      {{"ΣΊΣΥΦΟΣ", "σίσυφος"}, {"ΣΊΣΥΦΟΣ", "σίσυφος (2)"}},          // final sigma
      {{"\u00DCbung", "U\u0308bung"}, {"\u00DCbung", "U\u0308bung (2)"}},  // composed or not
      {{"Übung", "Ubung", "ubung"}, {"Übung", "Ubung", "ubung (2)"}},
      {{"Liste", "L\u0131ste"}, {"Liste", "L\u0131ste"}},           // dotless i is its own letter
  };
  for (const auto& [names, expected] : cases) {
    // Each row starts with an empty set, so names from one row cannot push up the numbers in the
    // next.
    std::set<std::string> used;
    Names chosen;
    for (const auto& name : names) chosen.push_back(unique_name(name, used));
    EXPECT_EQ(chosen, expected) << names.front();
  }
}

}  // namespace
}  // namespace parloom::apple_notes
