/*
 * Checks how the app's skill text and MCP server are put into other programs: as copies for Claude
 * and Codex, as exported packages, and as entries in the configuration files of Claude Desktop and
 * Codex. The editing functions take text and return new text or an error, so their rules are
 * tested in tables without files. The install functions read the user's file, apply the edit and
 * write the result back, and must leave the file alone when the edit refuses. The Skill fixture
 * supplies a temporary home, a resource folder inside it and engine paths full of characters that
 * need quoting.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/process.h"
#include "integrations/skill.h"
#include "support/commands.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;

constexpr const char* skill_text = "# Parloom\nSkill text\n";

// The resource folder is set but not filled, so a test starts without a shipped skill text until
// it calls ship_skill.
class Skill : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.set_resource_dir(home_.path() / "Resources");
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    // The quotes here and the backslashes in the script path would break a JSON or TOML file that
    // took them over unescaped.
    env_.set("FERRYDOCK_PYTHON", "/opt/py \"3\"/python3");
    env_.set("FERRYDOCK_SCRIPT", "C:\\engine\\ferry_dock.py");
  }
  void ship_skill(const std::string& text) { home_.write("Resources/skill/SKILL.md", text); }
  // The app's own data folder, where the exports go; the installs for Claude and Codex write
  // elsewhere in the home.
  fs::path data() const { return home_.path() / "Library/Application Support/de.halvard.parloom"; }

  // The entry names of a ZIP archive, in archive order.
  static std::vector<std::string> zip_names(const fs::path& archive) {
    // Python's zipfile opens the archive, so a file that merely has the right name but is no ZIP
    // fails here.
    auto listed = core::run({.argv = {"python3", "-c",
                                      "import sys, zipfile; print('\\n'.join(zipfile.ZipFile(sys.argv[1]).namelist()))",
                                      archive.string()}});
    EXPECT_TRUE(listed && listed->success()) << (listed ? listed->err : listed.error().message);
    std::vector<std::string> names;
    std::istringstream in(listed ? listed->out : "");
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
  }

  parloom::testing::TempHome home_;
  parloom::testing::ScopedEnv env_;
  parloom::testing::RecordingAppHandle app_;
};

TEST_F(Skill, StatusComparesEachCopyByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> shipped;  // none: no skill text anywhere
    std::optional<std::string> claude;   // none: no Claude copy
    bool installed, current;
  };
  // A copy is current when it equals a skill text that is not empty: the row with two empty texts
  // is installed but not current. One extra line feed is enough to lose it. A copy that is not
  // valid UTF-8 does not even count as installed.
  const std::vector<Case> cases = {
      {"absent", skill_text, std::nullopt, false, false},
      {"equal", skill_text, skill_text, true, true},
      {"one byte off", skill_text, std::string(skill_text) + "\n", true, false},
      {"empty skill text, empty copy", "", "", true, false},
      {"no skill text", std::nullopt, skill_text, true, false},
      {"copy not text", skill_text, "\xff\xfe", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go before each row, so no copy from the row before can decide the result.
    fs::remove_all(home_.path() / "Resources");
    fs::remove_all(home_.path() / ".claude");
    if (c.shipped) ship_skill(*c.shipped);
    if (c.claude) home_.write(".claude/skills/parloom/SKILL.md", *c.claude);
    const SkillStatus status = skill_status(app_);
    EXPECT_EQ(status.claude_installed, c.installed);
    EXPECT_EQ(status.claude_current, c.current);
    // The path is reported in each row, also when nothing is installed there.
    EXPECT_EQ(status.claude_path, (home_.path() / ".claude/skills/parloom/SKILL.md").string());
  }
  EXPECT_FALSE(skill_status(app_).codex_available);
  // Codex counts as present when .codex is a folder, so a regular file of that name is not enough.
  // It is removed again below to make room for the real folder.
  home_.write(".codex", "not a folder");
  EXPECT_FALSE(skill_status(app_).codex_available);
  fs::remove(home_.path() / ".codex");
  home_.write(".codex/prompts/parloom.md", skill_text);
  // The last row of the table is still in effect: its skill text is shipped, which makes the Codex
  // copy current, and its unreadable Claude copy leaves both Claude values false.
  EXPECT_EQ(to_json(skill_status(app_)).dump(),
            R"({"claude_installed":false,"claude_current":false,"codex_installed":true,"codex_current":true,)"
            R"("codex_available":true,"claude_path":")" + (home_.path() / ".claude/skills/parloom/SKILL.md").string() + "\"}");
}

TEST_F(Skill, InstallTargetsAndTheDeveloperCopy) {
  EXPECT_EQ(install_skill(app_, "Claude"), std::unexpected(std::string("SKILL.md nicht gefunden: No such file or directory")))
      << "without a skill text the text's failure comes first";
  // Without a shipped text, the copy in the developer's checkout is used. Once ship_skill has run,
  // the shipped text takes its place, as the installed file below shows.
  home_.write("Git/tidewright/skill/parloom/SKILL.md", "dev copy");
  EXPECT_EQ(rendered_skill(app_), "dev copy");
  ship_skill(skill_text);
  // Targets are matched by exact spelling, so "Claude" is unknown. With a skill text at hand its
  // own error now shows, where the first call of this test reported the missing text.
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
      {"claude", "Skill installiert: " + (home_.path() / ".claude/skills/parloom/SKILL.md").string()},
      {"codex", "Skill installiert: " + (home_.path() / ".codex/prompts/parloom.md").string()},
      {"Claude", std::unexpected(std::string("Unbekanntes Ziel: Claude"))},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(install_skill(app_, target), expected) << target;
  EXPECT_EQ(read_file(home_.path() / ".codex/prompts/parloom.md"), skill_text);
  EXPECT_EQ(export_skill(app_), (data() / "skill/parloom/SKILL.md").string());
  EXPECT_EQ(read_file(data() / "skill/parloom/SKILL.md"), skill_text);
}

// A user who keeps the skill files in a folder of their own, linked into place: the links stay
// and their targets get the new text.
TEST_F(Skill, InstalledSkillFilesKeptAsLinksStayLinks) {
  ship_skill(skill_text);
  const std::pair<const char*, const char*> targets[] = {{"claude", ".claude/skills/parloom/SKILL.md"},
                                                         {"codex", ".codex/prompts/parloom.md"}};
  for (const auto& [target, place] : targets) {
    SCOPED_TRACE(target);
    // The link points at a file that already holds older text, so the test can see where the new
    // text lands.
    const fs::path kept = home_.write(std::string("dotfiles/") + target + ".md", "old text");
    const fs::path link = home_.path() / place;
    fs::create_directories(link.parent_path());
    fs::create_symlink(kept, link);
    ASSERT_TRUE(install_skill(app_, target));
    // A writer that put a temporary file in place by renaming it over the path would have replaced
    // the link with a regular file and left the old text in the user's folder.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(kept), skill_text);
  }
}

TEST_F(Skill, ExportsIntoTheDataFolderKeepItPrivate) {
  ship_skill(skill_text);
  const std::vector<std::pair<const char*, std::function<TextResult()>>> exports = {
      {"skill", [&] { return export_skill(app_); }},
      {"skill package", [&] { return export_skill_package(app_); }},
      {"desktop extension", [&] { return export_desktop_extension(app_); }},
  };
  for (const auto& [what, run] : exports) {
    SCOPED_TRACE(what);
    // The folder is removed before each export, so each of the three has to create it with the
    // right mode by itself and cannot lean on an earlier one.
    fs::remove_all(data());
    ASSERT_TRUE(run());
    struct stat info {};
    ASSERT_EQ(::stat(data().c_str(), &info), 0);
    // The mask keeps the special bits as well as the nine permission bits, so the mode has to be
    // 0700 exactly: open to the owner and to nobody else.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  fs::remove_all(data());
  ASSERT_TRUE(install_skill(app_, "claude"));
  EXPECT_FALSE(fs::exists(data())) << "a folder outside the data folder makes none";
}

TEST_F(Skill, PackagesAreZipArchivesMadeAnew) {
  ship_skill(skill_text);
  const fs::path package = data() / "skill-package/parloom.skill";
  // What lies at the package's place is no ZIP archive, so an export that added to an existing
  // file would fail or keep the old bytes. The second export then meets a real archive and must
  // not double its entries.
  home_.write("Library/Application Support/de.halvard.parloom/skill-package/parloom.skill", "old archive");
  EXPECT_EQ(export_skill_package(app_), package.string());
  EXPECT_EQ(export_skill_package(app_), package.string());
  EXPECT_EQ(zip_names(package), (std::vector<std::string>{"parloom/", "parloom/SKILL.md"}));

  const fs::path extension = data() / "extension/Parloom.mcpb";
  // A file left in the staging folder by an earlier run would end up in the archive if the folder
  // were not emptied first.
  home_.write("Library/Application Support/de.halvard.parloom/extension/stage/left-over", "x");
  EXPECT_EQ(export_desktop_extension(app_), extension.string());
  EXPECT_EQ(zip_names(extension), std::vector<std::string>{"manifest.json"}) << "no icon shipped";
  // The icon is shipped as icon-128.png but packed as icon.png, the name the manifest refers to.
  home_.write("Resources/icon-128.png", "\x89PNG");
  EXPECT_EQ(export_desktop_extension(app_), extension.string());
  EXPECT_EQ(zip_names(extension), (std::vector<std::string>{"icon.png", "manifest.json"}));
  EXPECT_EQ(read_file(data() / "extension/stage/icon.png"), "\x89PNG");

  // A packer that runs and fails has its error output passed on behind the prefix. A packer that
  // cannot be found gives the bare system error, as the last check of this test shows.
  env_.set("PARLOOM_STANDIN_DITTO", "fail");
  const auto failed = std::unexpected(std::string("Paketieren fehlgeschlagen: ditto: Couldn't write archive: No space left on device"));
  EXPECT_EQ(export_skill_package(app_), failed);
  EXPECT_EQ(export_desktop_extension(app_), failed);
  env_.set("PARLOOM_TOOLS_DIR", (home_.path() / "no-tools").string());
  env_.set("PATH", (home_.path() / "no-tools").string());
  EXPECT_EQ(export_skill_package(app_), std::unexpected(std::string("No such file or directory")));
}

TEST(Manifest, BytesSortedIndentedWithoutFinalLineFeed) {
  // The interpreter appears twice, as the entry point and as the command, and both must name the
  // same program. The whole text is compared, so a change in key order, indentation or the missing
  // final line feed shows up here.
  EXPECT_EQ(manifest_text("/py", "/s.py"),
            "{\n"
            "  \"description\": \"Persönliches Gbrain: Notizen pushen, suchen und per Synthese (think) befragen — "
            "folgt automatisch dem Parloom-Push-Ziel.\",\n"
            "  \"display_name\": \"Parloom\",\n"
            "  \"dxt_version\": \"0.1\",\n"
            "  \"icon\": \"icon.png\",\n"
            "  \"manifest_version\": \"0.2\",\n"
            "  \"name\": \"parloom\",\n"
            "  \"server\": {\n"
            "    \"entry_point\": \"/py\",\n"
            "    \"mcp_config\": {\n"
            "      \"args\": [\n"
            "        \"/s.py\",\n"
            "        \"--mcp-serve\"\n"
            "      ],\n"
            "      \"command\": \"/py\"\n"
            "    },\n"
            "    \"type\": \"binary\"\n"
            "  },\n"
            "  \"version\": \"1.0.0\"\n"
            "}");
}

TEST(DesktopConfig, EditKeepsOtherEntriesAndRefusesOddShapes) {
  // The keys are in sorted order, as in the dumped result this is compared with.
  const std::string entry = R"({"args":["/s.py","--mcp-serve"],"command":"/py"})";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::expected<std::string, std::string> servers;  // compact mcpServers of the result
  };
  const auto refused = [](const char* text) { return std::unexpected(std::string(text)); };
  // A missing file starts a new configuration, while an empty one is refused because it is not
  // valid JSON. The entries gbrain and parloom give way to Parloom, and other stays. Parloom comes
  // before other in the result because capital letters sort first. A null or a string under
  // mcpServers is refused rather than replaced, since replacing it would discard something the
  // user wrote.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, R"({"Parloom":)" + entry + "}"},
      {"gbrain, parloom and other",
       R"({"mcpServers":{"gbrain":{},"parloom":{},"other":{"command":"x"}},"theme":"dark"})",
       R"({"Parloom":)" + entry + R"(,"other":{"command":"x"}})"},
      {"trailing comma", R"({"mcpServers":{},})", refused("claude_desktop_config.json hat unerwartetes Format")},
      {"array root", "[]", refused("claude_desktop_config.json hat unerwartetes Format")},
      {"empty file", "", refused("claude_desktop_config.json hat unerwartetes Format")},
      {"mcpServers a string", R"({"mcpServers":"none"})", refused("mcpServers hat unerwartetes Format")},
      {"mcpServers null", R"({"mcpServers":null,"theme":"dark"})", refused("mcpServers hat unerwartetes Format")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = edited_desktop_config(c.text, "/py", "/s.py");
    // A refused edit has no text to look into, so the checks on the result are skipped.
    if (!c.servers) {
      EXPECT_EQ(edited, std::unexpected(c.servers.error()));
      continue;
    }
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_NE(edited->back(), '\n');
    EXPECT_EQ(json::parse(*edited)["mcpServers"].dump(), *c.servers);
    // Dumping the parsed result again must give the same bytes. This works as a check of the
    // layout because json keeps its keys sorted and dump(2) indents by two.
    EXPECT_EQ(*edited, json::parse(*edited).dump(2)) << "two spaces, keys sorted";
  }
}

TEST(CodexConfig, SectionReplacedAndValuesQuoted) {
  // The section carries a blank line in front, which separates it from what precedes it; substr(1)
  // is the same section without that line.
  const std::string section = "\n[mcp_servers.Parloom]\ncommand = \"/py\"\nargs = [\"/s.py\", \"--mcp-serve\"]\n";
  // The old table is cut and the new one is appended at the end. An empty file gets no leading
  // blank line, a missing final line feed is added first, and a blank line already at the end
  // serves as the separator. Between two sections the blank lines on both sides of the old table
  // stay, which is why two of them stand before [two] afterwards.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"empty", "", section.substr(1)},
      {"no final line feed", "a = 1", "a = 1\n" + section},
      {"at the end", "a = 1\n" + section, "a = 1\n" + section},
      {"at the end without a blank line", "a = 1\n" + section.substr(1), "a = 1\n" + section},
      {"between sections", "[one]\nx = 1\n" + section + "\n[two]\ny = 2\n", "[one]\nx = 1\n\n\n[two]\ny = 2\n" + section},
  };
  for (const auto& [name, text, expected] : cases) EXPECT_EQ(edited_codex_config(text, "/py", "/s.py"), expected) << name;
  // Each round feeds the result of the one before back in, so a blank line added per registration
  // would have piled up to three.
  std::string registered = "a = 1\n";
  for (int i = 0; i < 3; ++i) registered = *edited_codex_config(registered, "/py", "/s.py");
  EXPECT_EQ(registered, "a = 1\n" + section) << "re-registering keeps the file's blank lines";
  // A tab has a short escape in TOML, while other control characters, here 0x01 and 0x7F, need the
  // form with four hexadecimal digits.
  EXPECT_EQ(toml_quoted("C:\\p \"q\"\t\x01\x7f"), R"("C:\\p \"q\"\t\u0001\u007F")");
}

// The user's other tables stay byte for byte, whatever form the Parloom table was written in;
// a file that does not parse, or one the new table could not join, is refused as it is.
TEST(CodexConfig, TheParloomTableIsFoundByTheParserAndCutAlone) {
  const std::string section = "\n[mcp_servers.Parloom]\ncommand = \"/py\"\nargs = [\"/s.py\", \"--mcp-serve\"]\n";
  // The header is indented, so cutting the table before it must stop at the start of its line and
  // leave the two blanks in place.
  const std::string other = "  [mcp_servers.other]\n  command = \"o\"\n";
  const auto refused = [](std::string text) -> std::expected<std::string, std::string> {
    return std::unexpected(std::move(text));
  };
  struct Case {
    const char* name;
    std::string text;
    std::expected<std::string, std::string> edited;
  };
  // What belongs to the Parloom table goes with it: its comments, its multi-line values and its
  // sub-tables, even one that stands after another table. A comment above the next header stays
  // with that header, and the same header text inside a string is left alone. Lines ending in CRLF
  // keep their endings, while the new section is written with plain line feeds. An inline table
  // that also holds another server is refused instead of being rewritten.
  const std::vector<Case> cases = {
      {"an indented table follows", "[mcp_servers.Parloom]\ncommand = \"old\"\n" + other, other + section},
      {"quoted key", "[mcp_servers.\"Parloom\"]\ncommand = \"old\"\n\n[b]\ny = 2\n", "\n[b]\ny = 2\n" + section},
      {"comment above the next table",
       "[mcp_servers.Parloom]\ncommand = \"old\"\n# GitHub server\n[mcp_servers.github]\ncommand = \"gh\"\n",
       "# GitHub server\n[mcp_servers.github]\ncommand = \"gh\"\n" + section},
      {"a blank line and a comment after a multi-line value",
       "[mcp_servers.Parloom]\n# ours\nargs = [\n  \"x\",\n]\n\n# GitHub server\n[mcp_servers.github]\n",
       "\n# GitHub server\n[mcp_servers.github]\n" + section},
      {"spaces inside the brackets", "[ mcp_servers . Parloom ]\ncommand = \"old\"\n" + other, other + section},
      {"env sub-table", "[mcp_servers.Parloom]\ncommand = \"old\"\n[mcp_servers.Parloom.env]\nK = \"v\"\n\n[b]\ny = 2\n",
       "\n[b]\ny = 2\n" + section},
      {"comment above a sub-table after another table",
       "[mcp_servers.Parloom]\nx = 1\n# A\n[a]\nx = 1\n  [mcp_servers.Parloom.env]\n  K = \"v\"\n\n# B\n[b]\n",
       "# A\n[a]\nx = 1\n\n# B\n[b]\n" + section},
      {"sub-table after another table", "[mcp_servers.Parloom]\nx = 1\n[a]\nx = 1\n  [mcp_servers.Parloom.env]\n  K = \"v\"\n",
       "[a]\nx = 1\n" + section},
      {"dotted keys", "[mcp_servers]\nParloom.command = \"old\"\nother.command = \"o\"\n",
       "[mcp_servers]\nother.command = \"o\"\n" + section},
      {"a header inside a string", "[a]\ns = \"\"\"\n[mcp_servers.Parloom]\n\"\"\"\n",
       "[a]\ns = \"\"\"\n[mcp_servers.Parloom]\n\"\"\"\n" + section},
      {"CRLF lines", "a = 1\r\n[mcp_servers.Parloom]\r\ncommand = \"old\"\r\n[b]\r\ny = 2\r\n",
       "a = 1\r\n[b]\r\ny = 2\r\n" + section},
      {"does not parse", "[a]\nx = \n[mcp_servers.Parloom]\n",
       refused("config.toml hat unerwartetes Format: Error while parsing key-value pair: expected value, saw '\\n' "
               "(line 2, column 5)")},
      {"Parloom inline beside another server", "mcp_servers = { Parloom = { command = \"old\" }, o = {} }\n",
       refused("config.toml hat unerwartetes Format")},
      {"the new table cannot join", "mcp_servers = { o = {} }\n",
       refused("config.toml hat unerwartetes Format: Error while parsing table header: cannot insert "
               "'mcp_servers.Parloom' into existing inline table "
               "(line 4, column 1)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edited_codex_config(c.text, "/py", "/s.py"), c.edited);
  }
}

TEST_F(Skill, RegistrationsWriteThroughLinksAndLeaveUnreadableFilesAlone) {
  // The programs are recognised by their configuration folders, which do not exist yet, so both
  // installs refuse before writing anything.
  EXPECT_EQ(install_desktop_mcp(app_), std::unexpected(std::string("Claude Desktop scheint nicht installiert zu sein.")));
  EXPECT_EQ(install_codex_mcp(app_), std::unexpected(std::string("Codex scheint nicht installiert zu sein (~/.codex fehlt).")));
  EXPECT_EQ(to_json(mcp_status()).dump(),
            R"({"desktop_available":false,"desktop_configured":false,"codex_available":false,"codex_configured":false})");

  // The real file lives elsewhere and is linked in; its mode is the user's.
  const fs::path real = home_.write("dotfiles/claude.json", R"({"mcpServers":{"gbrain":{"command":"g"}}})");
  ::chmod(real.c_str(), 0600);
  const fs::path claude = home_.path() / "Library/Application Support/Claude";
  fs::create_directories(claude);
  fs::create_symlink(real, claude / "claude_desktop_config.json");
  EXPECT_TRUE(mcp_status().desktop_configured) << "a gbrain entry counts";
  // The byte 0xFF cannot occur in UTF-8. Taking the file for empty or repairing it would lose what
  // the user had, so the install has to give up instead.
  home_.write("dotfiles/claude.json", "{\"name\": \"\xff\"}");
  EXPECT_EQ(install_desktop_mcp(app_), std::unexpected(std::string("Datei ist kein gültiges UTF-8")));
  EXPECT_EQ(read_file(real), "{\"name\": \"\xff\"}") << "left as it was";
  // Puts a readable configuration back, so the next install succeeds through the same link.
  home_.write("dotfiles/claude.json", R"({"mcpServers":{"gbrain":{"command":"g"}}})");
  EXPECT_EQ(install_desktop_mcp(app_),
            "Parloom als MCP-Proxy eingetragen (folgt dem Push-Ziel) — Claude Desktop neu starten.");
  EXPECT_TRUE(fs::is_symlink(claude / "claude_desktop_config.json"));
  // Parsing the file gives back the plain paths, so the quotes and backslashes survived the trip
  // through JSON.
  EXPECT_EQ(json::parse(read_file(real))["mcpServers"]["Parloom"],
            (json{{"args", {"C:\\engine\\ferry_dock.py", "--mcp-serve"}}, {"command", "/opt/py \"3\"/python3"}}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The user had restricted the file to the owner, and an install must not open it to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  home_.write(".codex/config.toml", "model = \"x\"\n\xff\n");
  EXPECT_EQ(install_codex_mcp(app_), std::unexpected(std::string("Datei ist kein gültiges UTF-8")));
  EXPECT_EQ(read_file(home_.path() / ".codex/config.toml"), "model = \"x\"\n\xff\n");
  EXPECT_FALSE(mcp_status().codex_configured);
  // The string in the first line is not closed, so the file does not parse. The header is there as
  // text all the same, and a search for it would report Codex as configured.
  home_.write(".codex/config.toml", "model = \"x\n[mcp_servers.Parloom]\n");
  EXPECT_TRUE(install_codex_mcp(app_).error().starts_with("config.toml hat unerwartetes Format: Error while parsing"))
      << "a file that does not parse";
  EXPECT_EQ(read_file(home_.path() / ".codex/config.toml"), "model = \"x\n[mcp_servers.Parloom]\n");
  EXPECT_FALSE(mcp_status().codex_configured);
  home_.write(".codex/config.toml", "model = \"x\"\n[ mcp_servers.\"Parloom\" ]\ncommand = \"old\"\n");
  EXPECT_TRUE(mcp_status().codex_configured) << "any header that names the table";
  EXPECT_EQ(install_codex_mcp(app_), "Parloom als MCP-Server in Codex eingetragen.");
  // The old table was written with blanks and quotes in its header and is replaced all the same.
  // In the new one each quote and each backslash of the paths is escaped.
  EXPECT_EQ(read_file(home_.path() / ".codex/config.toml"),
            "model = \"x\"\n\n[mcp_servers.Parloom]\ncommand = \"/opt/py \\\"3\\\"/python3\"\n"
            "args = [\"C:\\\\engine\\\\ferry_dock.py\", \"--mcp-serve\"]\n");
  EXPECT_TRUE(mcp_status().codex_configured);
}


// A Codex configuration nested some 100,000 levels deep is refused before it is parsed: the status
// reads it as not registered, the registration names why and leaves the file as it was, and the
// next command is answered.
TEST_F(Skill, ACodexConfigNestedTooDeepIsRefusedAndTheNextCommandAnswers) {
  // Builds k.k.k and so on with 100,000 parts, each of them one level of nesting once parsed.
  std::string key = "k";
  for (int i = 1; i < 100'000; ++i) key += ".k";
  // The reported columns lie near the start of a line of about 200,000 characters, so the check
  // gives up where it finds the limit passed and does not read on to the end.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"a dotted key", key + " = 1\n", "(line 1, column 514)"},
      {"a table header", "[" + key + "]\n", "(line 1, column 257)"},
  };
  parloom::testing::CommandHarness harness;
  harness.app.set_resource_dir(home_.path() / "Resources");
  for (const auto& [what, text, where] : cases) {
    SCOPED_TRACE(what);
    home_.write(".codex/config.toml", text);
    const auto status = harness.call("mcp_status");
    ASSERT_TRUE(status) << status.error();
    // The folder is there, so Codex counts as available; the refused file just means that it is
    // not configured.
    EXPECT_EQ(status->dump(),
              R"({"desktop_available":false,"desktop_configured":false,"codex_available":true,"codex_configured":false})");
    // The same file now goes through the registration, which has to report the reason where the
    // status quietly answered false.
    const auto registered = harness.call("install_codex_mcp");
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "config.toml hat unerwartetes Format: nested deeper than 256 levels " + where);
    EXPECT_EQ(read_file(home_.path() / ".codex/config.toml"), text);
    EXPECT_TRUE(harness.call("mcp_endpoints")) << "the next command is answered";
  }
}

// The status reads the clients' own files, on a worker; what stands at their path is read only
// when it is a file, so a pipe in place of Codex's config, which nobody writes to, is no wait.
TEST_F(Skill, TheMcpStatusNeverWaitsForAClientsFileThatIsNoFile) {
  fs::create_directories(home_.path() / ".codex");
  const fs::path pipe = home_.path() / ".codex/config.toml";
  // Opening a pipe for reading blocks until someone opens it for writing, which does not happen
  // here. A status that simply opened the path would hang, and the command would stay unanswered.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  parloom::testing::CommandHarness harness;
  harness.send("mcp_status");
  const auto status = harness.answer();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["codex_configured"], false);
}

TEST_F(Skill, EndpointsForDisplay) {
  settings::Settings values = settings::Settings::defaults();
  // Port 0 is shown as 8765 in the address below, the same fallback the server's own status uses.
  values.mcp_http_port = 0;
  // The default is an id that has to be looked up among the profiles; the profile added below
  // carries it and supplies the address.
  values.default_gbrain = "team";
  values.gbrain_profiles.push_back({});
  values.gbrain_profiles.back().id = "team";
  values.gbrain_profiles.back().url = "https://team.example/mcp";
  EXPECT_EQ(to_json(mcp_endpoints(app_, values)).dump(),
            R"({"proxy_command":"\"/opt/py \"3\"/python3\" \"C:\\engine\\ferry_dock.py\" --mcp-serve",)"
            R"("local_http_url":"http://127.0.0.1:8765/mcp","gbrain_url":"https://team.example/mcp"})");
  // With the server switched off there is no local address to show, and an id that matches no
  // profile gives an empty address instead of an error.
  values.mcp_http_enabled = false;
  values.default_gbrain = "nobody";
  const McpEndpoints off = mcp_endpoints(app_, values);
  EXPECT_EQ(off.local_http_url, "");
  EXPECT_EQ(off.gbrain_url, "");
}

}  // namespace
}  // namespace parloom::skill
