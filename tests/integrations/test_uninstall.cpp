/*
 * Checks the uninstaller against a temporary home: a typical test lays down files, asks
 * uninstall_plan what is there, runs uninstall_perform, then compares the report and the disk with
 * expectations. Plan items are picked by index, 5 for the desktop configuration, 6 for Codex, 7
 * for app data, 8 for logs and 10 for brain data, so inserting or moving an item shifts these
 * checks. The removal reports in an order of its own, which is compared as well. The bool given to
 * uninstall_perform decides whether brain data goes too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/uninstall.h"
#include "support/not_a_file.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::uninstall {
namespace {

namespace fs = std::filesystem;
using parloom::testing::read_file;
using List = std::vector<std::string>;

// Relative to the home, because it is handed both to home_.write and to at().
constexpr const char* desktop_cfg = "Library/Application Support/Claude/claude_desktop_config.json";

class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.jsonl").string());
  }
  fs::path at(const std::string& relative) const { return home_.path() / relative; }
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing. With the error code a failed lookup yields false instead of throwing.
  bool exists(const std::string& relative) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(at(relative), ec));
  }

  // SetUp builds a path from home_, and members are destroyed in reverse order, so env_ goes
  // before the folder it points into.
  parloom::testing::TempHome home_;
  parloom::testing::ScopedEnv env_;
};

// Writing settings.json makes appData the one present item, which shows that presence is looked up
// per item and that absent ones are still listed.
TEST_F(Uninstall, PlanOnAFreshHomeListsElevenAbsentItemsInOrder) {
  home_.write("Library/Application Support/de.halvard.parloom/settings.json", "{}");
  const auto plan = uninstall_plan();
  const std::string h = home_.path().string();
  const std::vector<std::tuple<std::string, std::string, bool, bool>> expected = {
      {"app", h + "/Applications/Parloom.app", false, false},
      {"quickAction", h + "/Library/Services/Parloom.workflow", false, false},
      {"textService", h + "/Library/Services/Parloom Text.workflow", false, false},
      {"skillClaude", h + "/.claude/skills/parloom", false, false},
      {"codexPrompt", h + "/.codex/prompts/parloom.md", false, false},
      {"desktopMcp", "claude_desktop_config.json → mcpServers.Parloom", false, false},
      {"codexMcp", "~/.codex/config.toml → [mcp_servers.Parloom]", false, false},
      {"appData", h + "/Library/Application Support/de.halvard.parloom", true, false},
      {"logs", h + "/Library/Logs/ferryDock.log", false, false},
      {"legacyBunDir", h + "/.parloom/bun-legacy/bin", false, false},
      {"brainData", h + "/.gbrain", false, true},
  };
  // ASSERT stops here on a different length, since the loop indexes expected by the plan's size.
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& [key, detail, present, optional] = expected[i];
    SCOPED_TRACE(key);
    EXPECT_EQ(plan[i].key, key);
    EXPECT_EQ(plan[i].detail, detail);
    EXPECT_EQ(plan[i].present, present);
    EXPECT_EQ(plan[i].optional, optional);
  }
  // The text is compared whole, so the key order counts: key, detail, present, optional is not
  // alphabetical and has to come from to_json.
  EXPECT_EQ(to_json(plan[10]).dump(),
            R"({"key":"brainData","detail":")" + h + R"(/.gbrain","present":false,"optional":true})");
}

// The plan is asked for on the UI thread: a client's configuration that is no file never holds it.
TEST_F(Uninstall, APlanOverClientConfigurationsThatAreNoFilesAnswersAtOnce) {
  for (const std::string& config : {std::string(desktop_cfg), std::string(".codex/config.toml")}) {
    for (const auto kind : parloom::testing::every_kind_of_non_file()) {
      parloom::testing::place_at(at(config), kind);
      // The size is tested first, so a short plan gives false instead of an index past the end.
      // Both client entries must be absent, the one with no file at all included.
      EXPECT_TRUE(parloom::testing::answers_in_a_child([] {
        const auto plan = uninstall_plan();
        return plan.size() == 11 && !plan[5].present && !plan[6].present;
      })) << config << " as " << parloom::testing::name_of(kind);
      // Frees the name for the next kind, and leaves no desktop entry behind when the Codex path
      // has its turn.
      fs::remove(at(config));
    }
  }
}

// An executable in Contents/MacOS of a bundle maps to that .app folder, wherever it lies; a bare
// path such as /opt/build/parloom falls back to the copy under the home.
TEST_F(Uninstall, OutsideABundleTheAppIsTheHomeFoldersApplicationsCopy) {
  EXPECT_EQ(app_bundle_for("/opt/build/parloom"), at("Applications/Parloom.app"));
  EXPECT_EQ(app_bundle_for("/Applications/Parloom.app/Contents/MacOS/parloom"), fs::path("/Applications/Parloom.app"));
}

TEST_F(Uninstall, RemovesEverythingPresentAndKeepsBrainDataUnlessAsked) {
  home_.write("Library/Services/Parloom.workflow/Contents/document.wflow", "x");
  home_.write("Library/Services/Parloom Text.workflow/Contents/document.wflow", "x");
  home_.write(".claude/skills/parloom/SKILL.md", "skill");
  home_.write(".codex/prompts/parloom.md", "prompt");
  // Parloom and gbrain are both expected to go while other stays. The unsorted keys z, a and b
  // make it visible that the file is written anew.
  home_.write(desktop_cfg, R"({"mcpServers":{"gbrain":{},"Parloom":{"command":"p"},"other":{"z":1,"a":2}},"b":1})");
  // The section sits between two others, with a blank line on either side, to show exactly where
  // the cut begins and ends.
  home_.write(".codex/config.toml", "[a]\nx = 1\n\n[mcp_servers.Parloom]\ncommand = \"p\"\nargs = []\n\n[b]\ny = 2\n");
  home_.write("Library/Logs/ferryDock.log", "log");
  home_.write("Library/Logs/ferryDock.log.1", "old");
  home_.write(".parloom/bun-legacy/bin/bun", "bun");
  home_.write("Library/Application Support/de.halvard.parloom/settings.json", "{}");
  home_.write("Applications/Parloom.app/Contents/Info.plist", "plist");
  home_.write(".gbrain/config.json", "{}");
  home_.write(".bun/bin/gbrain", "gbrain");

  const auto plan = uninstall_plan();
  for (const auto& item : plan) EXPECT_TRUE(item.present) << item.key;

  const auto report = uninstall_perform(false);
  // The client integrations come first and appData and app last, although app heads the plan.
  EXPECT_EQ(report.removed, (List{"quickAction", "textService", "skillClaude", "codexPrompt", "desktopMcp",
                                          "codexMcp", "logs", "legacyBunDir", "appData", "app"}));
  EXPECT_EQ(report.failed, List{});
  // A changed file is written with sorted keys and an indent of two: b moves before mcpServers,
  // and a before z.
  EXPECT_EQ(read_file(at(desktop_cfg)), "{\n  \"b\": 1,\n  \"mcpServers\": {\n    \"other\": {\n      \"a\": 2,\n"
                                        "      \"z\": 1\n    }\n  }\n}");
  // The cut runs from the section's header through args, and the blank lines before and after it
  // both stay, hence two in a row.
  EXPECT_EQ(read_file(at(".codex/config.toml")), "[a]\nx = 1\n\n\n[b]\ny = 2\n");
  for (const char* gone : {"Library/Logs/ferryDock.log", "Library/Logs/ferryDock.log.1", ".parloom/bun-legacy/bin",
                           "Applications/Parloom.app", "Library/Application Support/de.halvard.parloom"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // The bin folder is removed, its parent is not.
  EXPECT_TRUE(exists(".parloom/bun-legacy"));
  EXPECT_TRUE(exists(".gbrain/config.json"));
  EXPECT_TRUE(exists(".bun/bin/gbrain"));

  // A second run finds nothing left to do.
  const auto again = uninstall_perform(true);
  // What the first run took is now absent and appears in neither list. gbrainBin is reported here
  // though the plan has no item for it.
  EXPECT_EQ(again.removed, (List{"brainData", "gbrainBin"}));
  EXPECT_EQ(again.failed, List{});
  EXPECT_TRUE(exists(".bun"));
  EXPECT_EQ(uninstall_perform(true).removed, List{});
}

TEST_F(Uninstall, ClientConfigurationsAreChangedOnlyWhereParloomIsInThem) {
  // The after texts are compared byte for byte, so an untouched file must keep its own spacing and
  // a rewritten one shows the new layout.
  struct Case {
    const char* name;
    const char* desktop;  // nullptr: no file
    const char* codex;
    const char* desktop_after;
    const char* codex_after;
    bool desktop_removed;
    bool codex_removed;
    const char* failed;  // prefix of the one failure, or nullptr
  };
  // The Codex cases pin down the extent of a section: an equivalent spelling of the header
  // matches, the env sub-table goes along, and a comment above the next table belongs to that
  // table and stays. Lower-case parloom counts as an entry, too.
  const std::vector<Case> cases = {
      {"only other, no Parloom section", R"({"mcpServers": {"other": {}}})", "[a]\nx = 1\n",
       R"({"mcpServers": {"other": {}}})", "[a]\nx = 1\n", false, false, nullptr},
      {"Parloom section last", R"({"mcpServers": {"parloom": {}}, "z": [1]})",
       "[a]\nx = 1\n[mcp_servers.Parloom]\ncommand = \"p\"\n", "{\n  \"mcpServers\": {},\n  \"z\": [\n    1\n  ]\n}",
       "[a]\nx = 1\n", true, true, nullptr},
      {"mcpServers not an object", R"({"mcpServers": [1]})", "", R"({"mcpServers": [1]})", "", false, false, nullptr},
      {"not JSON", "{ not json", "[mcp_servers.Parloom]\n", "{ not json", "", false, true, "desktopMcp: "},
      {"only the old gbrain entry", R"({"mcpServers": {"gbrain": {}}})", "", "{\n  \"mcpServers\": {}\n}", "", true,
       false, nullptr},
      {"equivalent header, env sub-table, indented table after",
       R"({})", "[ mcp_servers.\"Parloom\" ]\ncommand = \"p\"\n[mcp_servers.Parloom.env]\nK = \"v\"\n  [mcp_servers.o]\n  x = 1\n",
       R"({})", "  [mcp_servers.o]\n  x = 1\n", false, true, nullptr},
      {"comment above the next table, a blank line kept", R"({})",
       "[a]\nx = 1\n[mcp_servers.Parloom]\ncommand = \"p\"\n\n# GitHub server\n"
       "[mcp_servers.github]\ncommand = \"gh\"\n",
       R"({})", "[a]\nx = 1\n\n# GitHub server\n[mcp_servers.github]\ncommand = \"gh\"\n", false, true, nullptr},
      {"Codex file does not parse", R"({})", "[mcp_servers.Parloom]\ncommand = \n", R"({})",
       "[mcp_servers.Parloom]\ncommand = \n", false, false,
       "codexMcp: config.toml hat unerwartetes Format: Error while parsing"},
  };
  // All cases share one home, so both configurations and the log are written again for each; the
  // log was removed in the round before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write(desktop_cfg, c.desktop);
    home_.write(".codex/config.toml", c.codex);
    home_.write("Library/Logs/ferryDock.log", "log");
    // The plan shows what the removal then takes.
    const auto plan = uninstall_plan();
    // A file that does not parse is planned as absent, yet the removal reports it as failed. An
    // absent item in the plan therefore does not rule out a failure.
    EXPECT_EQ(plan[5].present, c.desktop_removed);
    EXPECT_EQ(plan[6].present, c.codex_removed);
    const auto report = uninstall_perform(false);
    EXPECT_EQ(read_file(at(desktop_cfg)), c.desktop_after);
    EXPECT_EQ(read_file(at(".codex/config.toml")), c.codex_after);
    const auto listed = [&](const char* key) {
      return std::find(report.removed.begin(), report.removed.end(), key) != report.removed.end();
    };
    EXPECT_EQ(listed("desktopMcp"), c.desktop_removed);
    EXPECT_EQ(listed("codexMcp"), c.codex_removed);
    // The rest still runs after a failure.
    EXPECT_TRUE(listed("logs"));
    if (c.failed == nullptr) {
      EXPECT_EQ(report.failed, List{});
    } else {
      // Guards the access to failed[0] below.
      ASSERT_EQ(report.failed.size(), 1u);
      EXPECT_TRUE(report.failed[0].starts_with(c.failed)) << report.failed[0];
      // Something must follow the prefix, so the cause is part of the message.
      EXPECT_GT(report.failed[0].size(), std::string(c.failed).size());
    }
  }
}

// With nothing to take, the detail names mcpServers.Parloom, as on a fresh home; otherwise it
// lists the entries found.
TEST_F(Uninstall, ThePlanNamesTheDesktopEntriesTheRemovalTakes) {
  home_.write(desktop_cfg, R"({"mcpServers": {"gbrain": {}, "other": {}}})");
  EXPECT_EQ(uninstall_plan()[5].detail, "claude_desktop_config.json → mcpServers.gbrain");
  // gbrain stands first in the file but last in the detail, so the order is the plan's own.
  home_.write(desktop_cfg, R"({"mcpServers": {"gbrain": {}, "Parloom": {}, "parloom": {}}})");
  EXPECT_EQ(uninstall_plan()[5].detail,
            "claude_desktop_config.json → mcpServers.Parloom, mcpServers.parloom, mcpServers.gbrain");
}

// The old log alone makes the item present and is deleted, but logs enters the removed list for
// the current log.
TEST_F(Uninstall, OnlyTheRotatedLogIsRemovedWithoutBeingListed) {
  home_.write("Library/Logs/ferryDock.log.1", "old");
  const auto plan = uninstall_plan();
  EXPECT_TRUE(plan[8].present);
  const auto report = uninstall_perform(false);
  EXPECT_FALSE(exists("Library/Logs/ferryDock.log.1"));
  EXPECT_EQ(report.removed, List{});
}

TEST_F(Uninstall, LinkedFoldersGoAsLinksAndTheirTargetsStay) {
  const fs::path elsewhere = home_.write("elsewhere/brain/page.md", "keep").parent_path();
  const fs::path data = home_.write("elsewhere/data/settings.json", "{}").parent_path();
  // Creating a link does not create its parent folders.
  fs::create_directories(at("Library/Application Support"));
  fs::create_directory_symlink(elsewhere, at(".gbrain"));
  fs::create_directory_symlink(data, at("Library/Application Support/de.halvard.parloom"));
  const auto plan = uninstall_plan();
  EXPECT_TRUE(plan[7].present);
  EXPECT_TRUE(plan[10].present);

  const auto report = uninstall_perform(true);
  // Brain data comes before appData, and gbrainBin is missing from the list because no such file
  // was written.
  EXPECT_EQ(report.removed, (List{"brainData", "appData"}));
  EXPECT_FALSE(exists(".gbrain"));
  EXPECT_FALSE(exists("Library/Application Support/de.halvard.parloom"));
  // Deleting through the link would have emptied the target, so the contents are read back as
  // well.
  EXPECT_EQ(read_file(elsewhere / "page.md"), "keep");
  EXPECT_EQ(read_file(data / "settings.json"), "{}");
}

TEST_F(Uninstall, RemovePathTellsAbsentRemovedAndTheSystemsError) {
  EXPECT_TRUE(std::holds_alternative<Absent>(remove_path(at("nothing"))));
  // The target was never made, and a link leading nowhere counts as absent.
  fs::create_directory_symlink(at("nowhere"), at("dangling"));
  EXPECT_TRUE(std::holds_alternative<Absent>(remove_path(at("dangling"))));
  // A file that even root cannot delete gives the system's text.
  const auto refused = remove_path("/proc/version");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  const std::string error = std::get<std::string>(refused);
  // The reason differs with the user running the test, so either text will do.
  EXPECT_TRUE(error == "Permission denied" || error == "Operation not permitted") << error;
  UninstallReport report;
  // record sorts an outcome by its type: a string becomes "key: text" in failed, Removed adds the
  // key to removed, and Absent leaves no trace.
  record(report, "appData", Outcome(std::string("Permission denied")));
  record(report, "logs", Outcome(Absent{}));
  record(report, "app", Outcome(Removed{}));
  EXPECT_EQ(report.failed, (List{"appData: Permission denied"}));
  EXPECT_EQ(report.removed, (List{"app"}));
}

}  // namespace
}  // namespace parloom::uninstall
