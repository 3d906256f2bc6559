#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "core/plist_read.h"
#include "core/process.h"
#include "integrations/quickaction.h"
#include "support/nested_plists.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::quickaction {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs while the globals of this file are initialised, so the program is known before the first
// test, including the tests that do without the fixture. The value itself just gives the
// initialiser something to store.
const auto measuring_program_known = [] {
  core::plist_read::use_program(PARLOOM_PLIST_PROGRAM);
  return true;
}();
using parloom::testing::read_file;
using namespace std::chrono_literals;

// A property list as Python's plistlib reads it, as JSON with the keys in file order.
ordered_json read_plist(const std::string& bytes) {
  // The same call reads XML and binary lists, as plistlib tells the two forms apart by itself.
  auto read = core::run({.argv = {"python3", "-c",
                                  "import json, plistlib, sys; print(json.dumps(plistlib.loads(sys.stdin.buffer.read())))"}},
                        {.input = bytes});
  EXPECT_TRUE(read && read->success()) << (read ? read->err : read.error().message);
  // A failed read has been reported above and is answered with a null value.
  return read && read->success() ? ordered_json::parse(read->out) : ordered_json();
}

// By default plistlib sorts the keys; sort_keys=False keeps them in the order given here, which
// the tests on the position of an entry depend on.
std::string xml_plist(const ordered_json& value) {
  auto made = core::run({.argv = {"python3", "-c",
                                  "import json, plistlib, sys; "
                                  "sys.stdout.buffer.write(plistlib.dumps(json.load(sys.stdin), sort_keys=False))"}},
                        {.input = value.dump()});
  EXPECT_TRUE(made && made->success());
  return made ? made->out : "";
}

// Gives the keys in file order, which holds because ordered_json keeps insertion order; plain
// nlohmann::json would hand them back sorted.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class QuickAction : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.jsonl").string());
  }
  // Builds the path alone and creates nothing, so a test can name an app that does not exist.
  fs::path bundle_exe(const std::string& app) const { return home_.path() / app / "Contents/MacOS/parloom"; }
  ordered_json pbs_domain() const { return read_plist(read_file(home_.path() / "Library/Preferences/pbs.plist")); }
  // Turns each logged call into one line, such as "defaults export pbs -", in the order the tools
  // ran. Arguments are joined by blanks, so a blank inside an argument cannot be told from a
  // separator.
  std::vector<std::string> tools_run() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(home_.path() / "tools.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto call = nlohmann::json::parse(line);
      std::string text = call["tool"];
      for (const auto& arg : call["argv"]) text += " " + arg.get<std::string>();
      out.push_back(text);
    }
    return out;
  }

  parloom::testing::TempHome home_;
  parloom::testing::ScopedEnv env_;
};

TEST_F(QuickAction, WorkflowFilesReadBackInTheirOrder) {
  const std::string exe = "/Applications/Parloom.app/Contents/MacOS/parloom";
  ASSERT_TRUE(write_quick_action(home_.path() / "Q.workflow", exe));
  ASSERT_TRUE(write_text_service(home_.path() / "T.workflow", exe));
  const ordered_json info = read_plist(read_file(home_.path() / "T.workflow/Contents/Info.plist"));
  // Comparing the dumped text checks the order of the keys along with their values.
  EXPECT_EQ(info.dump(),
            R"({"NSServices":[{"NSBackgroundColorName":"background","NSBackgroundSystemColorName":"systemBlueColor",)"
            R"("NSIconName":"NSActionTemplate","NSMenuItem":{"default":"An Parloom senden"},"NSMessage":"runWorkflowAsService",)"
            R"("NSSendTypes":["public.utf8-plain-text","public.plain-text","public.text","NSStringPboardType","public.url"]}]})");
  // The quick action accepts files and the text service accepts text types, which is what makes
  // the system offer each in its own place.
  EXPECT_EQ(read_plist(read_file(home_.path() / "Q.workflow/Contents/Info.plist"))["NSServices"][0]["NSSendFileTypes"],
            ordered_json::array({"public.item"}));

  const ordered_json quick = read_plist(read_file(home_.path() / "Q.workflow/Contents/document.wflow"));
  const ordered_json text = read_plist(read_file(home_.path() / "T.workflow/Contents/document.wflow"));
  EXPECT_EQ(keys(quick), (std::vector<std::string>{"AMApplicationBuild", "AMApplicationVersion", "AMDocumentVersion",
                                                  "actions", "connectors", "workflowMetaData"}));
  const ordered_json& action = quick["actions"][0]["action"];
  EXPECT_EQ(keys(action),
            (std::vector<std::string>{"AMAccepts", "AMActionVersion", "AMApplication", "AMParameterProperties", "AMProvides",
                                      "ActionBundlePath", "ActionName", "ActionParameters", "BundleIdentifier",
                                      "CFBundleVersion", "CanShowSelectedItemsWhenRun", "CanShowWhenRun", "Category",
                                      "Class Name", "InputUUID", "Keywords", "OutputUUID", "UUID",
                                      "UnlocalizedApplications", "arguments"}));
  EXPECT_EQ(action["AMAccepts"].dump(), R"({"Container":"List","Optional":true,"Types":["com.apple.cocoa.string"]})");
  // The trailing ampersand puts the app in the background and exit 0 follows at once, so the
  // workflow ends without waiting for the app.
  EXPECT_EQ(action["ActionParameters"].dump(),
            R"({"COMMAND_STRING":"\"/Applications/Parloom.app/Contents/MacOS/parloom\" \"$@\" >/dev/null 2>&1 &\nexit 0\n",)"
            R"("CheckedForUserDefaultShell":true,"inputMethod":1,"shell":"/bin/zsh","source":""})");
  // The input method decides how Automator passes the input: 1 hands it over as arguments,
  // matching "$@" in the quick action's script, and 0 hands it over on standard input, where the
  // text service reads it.
  EXPECT_EQ(text["actions"][0]["action"]["ActionParameters"]["inputMethod"], 0);
  EXPECT_EQ(keys(quick["workflowMetaData"]).size(), 13u);
  EXPECT_EQ(quick["workflowMetaData"]["presentationMode"], 15);
  EXPECT_EQ(text["workflowMetaData"]["serviceInputTypeIdentifier"], "com.apple.Automator.text");
  std::set<std::string> uuids;
  // Two documents with three ids each must give six different values. The length of 36 is 32
  // hexadecimal digits and four hyphens.
  for (const auto* doc : {&quick, &text}) {
    for (const char* key : {"InputUUID", "OutputUUID", "UUID"}) {
      const std::string id = (*doc)["actions"][0]["action"][key];
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id << " in upper case";
      uuids.insert(id);
    }
  }
  EXPECT_EQ(uuids.size(), 6u);
}

TEST_F(QuickAction, TextServiceScriptHandsTheTextOverUnchanged) {
  // A path with a quote, a dollar and a backtick must stay one path.
  const fs::path exe = home_.write("Par\"lo$om `x`/parloom",
                                   "#!/bin/sh\n[ \"$1\" = --push-shared-text ] || exit 3\n"
                                   "cp \"$2\" \"$RECORD.tmp\" && mv \"$RECORD.tmp\" \"$RECORD\"\n");
  // The little script has to be executable because the service script runs it like the real app.
  // It exits with 3 unless its first argument is --push-shared-text, so a wrong call leaves no
  // record.
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path record = home_.path() / "received.txt";
  // Holds what a shell would change if the text were ever expanded: quotes, a variable, a command
  // in backticks and a backslash followed by n. Three real line feeds come after that last pair,
  // and they are the part expected to go.
  const std::string shared = "Zeile 1\n\"Zitat\" $HOME `echo nein` \\n\n\n\n";
  auto ran = core::run({.argv = {"/bin/sh", "-c", text_service_script(exe.string())},
                        .environment = [&] {
                          // RECORD tells the small script where to put its copy, and TMPDIR moves
                          // the service's temporary file into the home, where the loop below can
                          // find it.
                          auto e = core::Environment::inherited();
                          e.set("RECORD", record.string());
                          e.set("TMPDIR", home_.path().string());
                          return e;
                        }()},
                       {.input = shared, .time_limit = 20s});
  ASSERT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error().message);
  // The app may still be at work when the service script has ended, so the record is waited for,
  // up to 500 times 20 ms, or ten seconds. It is written under another name and renamed, so once
  // it exists it is complete.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_file(record), "Zeile 1\n\"Zitat\" $HOME `echo nein` \\n") << "only the trailing line feeds go";
  // The text travels in a file whose path is the second argument. The small script copies that
  // file without deleting it, so it must still be there.
  bool temp_made = false;
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    temp_made |= entry.path().filename().string().starts_with("parloom-share.");
  }
  EXPECT_TRUE(temp_made);
  // Inside double quotes a shell gives meaning to the backslash, the double quote, the dollar and
  // the backtick. Each of the four gets a backslash in front, so the path stays as it is.
  EXPECT_EQ(quick_action_script("/a\\b\"c$d`e"), "\"/a\\\\b\\\"c\\$d\\`e\" \"$@\" >/dev/null 2>&1 &\nexit 0\n");
}

TEST(PbsEdit, EntriesSetInPlaceAndRemovedWithTheLastMovingIn) {
  // The entry of the quick action stands between a and b, with c last, so the tests can tell an
  // entry kept in place from one appended or one moved.
  const ordered_json domain = {{"other", 1},
                               {"NSServicesStatus", {{"a", 1}, {"(null) - Parloom - runWorkflowAsService", 2}, {"b", 3}, {"c", 4}}}};
  // The error text is evaluated just when the expectation fails, so error() is not called on a
  // success.
  const auto status_keys = [](const std::expected<std::string, std::string>& edited) {
    EXPECT_TRUE(edited) << edited.error();
    return edited ? keys(read_plist(*edited)["NSServicesStatus"]) : std::vector<std::string>{};
  };
  // Removing works by moving the last entry into the gap: a, entry, b, c becomes a, c, b.
  EXPECT_EQ(status_keys(edited_pbs(xml_plist(domain), quick_action_entry, false)),
            (std::vector<std::string>{"a", "c", "b"}));
  // Setting an entry that exists replaces its value and leaves its position alone.
  EXPECT_EQ(status_keys(edited_pbs(xml_plist(domain), quick_action_entry, true)),
            (std::vector<std::string>{"a", std::string(quick_action_entry), "b", "c"}));
  // When the entry to remove is itself the last one, nothing moves.
  EXPECT_EQ(status_keys(edited_pbs(xml_plist(domain), "c", false)), (std::vector<std::string>{"a", std::string(quick_action_entry), "b"}));
  // A domain without NSServicesStatus gets one, appended after the keys already there.
  const auto added = edited_pbs(xml_plist({{"other", 1}}), text_service_entry, true);
  ASSERT_TRUE(added);
  // The result is a binary list although the input was XML.
  EXPECT_TRUE(added->starts_with("bplist00"));
  EXPECT_EQ(read_plist(*added).dump(),
            R"({"other":1,"NSServicesStatus":{"(null) - An Parloom senden - runWorkflowAsService":{"enabled_context_menu":true,)"
            R"("enabled_services_menu":true,"presentation_modes":{"ContextMenu":true,"FinderPreview":true,"ServicesMenu":true,"TouchBar":false}}}})");

  // Each fault stops the edit with its own message. An empty export is refused like garbage and
  // not taken for an empty domain, and 257 levels is the first depth past the limit of 256, in XML
  // and in binary alike.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {"garbage", "pbs-Export unlesbar: weder XML- noch Binär-Property-List"},
      {"", "pbs-Export unlesbar: weder XML- noch Binär-Property-List"},
      {xml_plist(ordered_json::array({1})), "pbs-Export hat unerwartetes Format"},
      {xml_plist({{"NSServicesStatus", "x"}}), "NSServicesStatus hat unerwartetes Format"},
      {parloom::testing::nested_xml_plist(257), "pbs-Export unlesbar: nested deeper than 256 levels"},
      {parloom::testing::nested_binary_plist(257), "pbs-Export unlesbar: nested deeper than 256 levels"},
  };
  for (const auto& [exported, error] : faults) {
    EXPECT_EQ(edited_pbs(exported, quick_action_entry, true), std::unexpected(error)) << exported;
  }
}

TEST_F(QuickAction, InstallsEnableTheEntryOnceAndRemovalsAlwaysRefresh) {
  const std::string exe = bundle_exe("Parloom.app").string();
  ASSERT_TRUE(install_quick_action(exe));
  const std::string first_uuid = read_plist(read_file(service_dir() / "Contents/document.wflow"))["actions"][0]["action"]["UUID"];
  env_.set("PARLOOM_STANDIN_DEFAULTS", "binary");
  ASSERT_TRUE(install_quick_action(exe));
  ASSERT_TRUE(install_text_service(exe));
  // Three installs leave two entries, because the second install of the quick action finds its
  // entry there and sets it again.
  EXPECT_EQ(keys(pbs_domain()["NSServicesStatus"]),
            (std::vector<std::string>{std::string(quick_action_entry), std::string(text_service_entry)}));
  // The workflow is written anew by each install, which shows in its fresh id.
  EXPECT_NE(read_plist(read_file(service_dir() / "Contents/document.wflow"))["actions"][0]["action"]["UUID"], first_uuid);
  // The order matters: the domain has to be exported before the edited copy can be imported, and
  // the refresh comes after the import so that it sees the new entry.
  EXPECT_EQ(tools_run().front(), "defaults export pbs -");
  EXPECT_EQ(tools_run()[1], "defaults import pbs -");
  EXPECT_EQ(tools_run()[2], "pbs -update");

  EXPECT_EQ(quick_action_status(exe).current, true);
  // The bundle is in place but names another program, as after the app was moved: installed, yet
  // not current.
  const QuickActionStatus moved = quick_action_status(bundle_exe("Moved.app").string());
  EXPECT_TRUE(moved.installed);
  EXPECT_FALSE(moved.current);

  env_.unset("PARLOOM_STANDIN_DEFAULTS");
  ASSERT_TRUE(remove_quick_action());
  EXPECT_FALSE(fs::exists(service_dir()));
  // Removing one service takes out its own entry and leaves the other's.
  EXPECT_EQ(keys(pbs_domain()["NSServicesStatus"]), std::vector<std::string>{std::string(text_service_entry)});
  // Clearing the log first makes sure that the last call seen below belongs to the second removal.
  fs::remove(home_.path() / "tools.jsonl");
  ASSERT_TRUE(remove_quick_action()) << "never installed";
  EXPECT_EQ(tools_run().back(), "pbs -update");
  EXPECT_FALSE(quick_action_status(exe).installed);
}

TEST_F(QuickAction, AWorkflowIsCurrentForItsOwnPathWhateverCharactersItHolds) {
  // The names hold characters that need escaping in XML or in a shell. "a>b &amp; c" looks escaped
  // already, so a reader that unescaped once too often would end up with another path.
  for (const std::string folder : {"Parloom.app", "Tom & Jerry", "<Apps>", "a>b &amp; c", "Par\"lo$om `x`"}) {
    const std::string exe = bundle_exe(folder).string();
    ASSERT_TRUE(write_quick_action(service_dir(), exe));
    ASSERT_TRUE(write_text_service(text_service_dir(), exe));
    for (const auto status : {quick_action_status(exe), text_service_status(exe)}) {
      EXPECT_TRUE(status.installed && status.current) << folder;
    }
    // The other path holds the same special characters, so the comparison has to tell the two
    // apart by the whole path.
    EXPECT_FALSE(quick_action_status(bundle_exe("Moved " + folder).string()).current) << folder;
  }
  const std::string exe = bundle_exe("Parloom.app").string();
  // The file contains the right path as plain text, so a status that merely searched for the path
  // would wrongly call it current.
  home_.write(fs::relative(service_dir() / "Contents/document.wflow", home_.path()), "kein Plist: " + exe);
  EXPECT_TRUE(quick_action_status(exe).installed);
  EXPECT_FALSE(quick_action_status(exe).current) << "a file that is no property list";
}

// Lists nested 200,000 deep, in each form a reader of its own would not see the depth of.
std::vector<std::pair<std::string, std::string>> lists_too_deep_to_read() {
  using namespace parloom::testing;
  // A reader that called itself once per level could run out of stack at this depth, so the limit
  // has to take effect before such a reader sees the list. The first string of each pair names the
  // form in a failing test's trace.
  return {
      {"XML", nested_xml_plist(200'000)},
      {"XML behind an attribute", nested_xml_plist_behind_an_attribute(200'000)},
      {"binary", nested_binary_plist(200'000)},
      {"binary with 16-byte counts", nested_binary_plist_with_wide_counts(200'000)},
  };
}

// Whatever a list from outside holds, the status and the install answer, and nothing is imported.
TEST_F(QuickAction, ListsTooDeepToReadAreAnAnswerAtBothReaders) {
  const std::string exe = bundle_exe("Parloom.app").string();
  const fs::path document = service_dir() / "Contents/document.wflow";
  const fs::path exported = home_.path() / "export.plist";
  const std::string hint = ". Bitte in Systemeinstellungen → Tastatur → Kurzbefehle → Dienste 'Parloom' aktivieren.";
  for (const auto& [form, list] : lists_too_deep_to_read()) {
    SCOPED_TRACE(form);
    // The document is overwritten in each round, because the install further down writes a proper
    // workflow to the same place.
    home_.write(fs::relative(document, home_.path()), list);
    const QuickActionStatus status = quick_action_status(exe);
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.current);

    home_.write(fs::relative(exported, home_.path()), list);
    // Makes the list arrive through the export as well, so the second reader meets the same depth
    // as the status did.
    env_.set("PARLOOM_STANDIN_PBS_EXPORT", exported.string());
    fs::remove(home_.path() / "tools.jsonl");
    const auto installed = install_quick_action(exe);
    ASSERT_FALSE(installed);
    // The reason in the middle may differ between the forms, so just the text before it and the
    // hint after it are compared.
    EXPECT_TRUE(installed.error().starts_with("Schnellaktion installiert, aber Freischaltung fehlgeschlagen: pbs-Export unlesbar: "))
        << installed.error();
    EXPECT_TRUE(installed.error().ends_with(hint));
    // The export is the one tool that ran: the edit failed, so neither the import nor the refresh
    // followed and the user's preferences were not touched.
    EXPECT_EQ(tools_run(), std::vector<std::string>{"defaults export pbs -"}) << "nothing imported";
    EXPECT_FALSE(fs::exists(home_.path() / "Library/Preferences/pbs.plist"));
  }
}

TEST_F(QuickAction, EnablingFailuresKeepTheBundle) {
  const std::string exe = bundle_exe("Parloom.app").string();
  const std::string hint = ". Bitte in Systemeinstellungen → Tastatur → Kurzbefehle → Dienste 'Parloom' aktivieren.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"import-fail", "defaults import pbs fehlgeschlagen"},
      {"array", "pbs-Export hat unerwartetes Format"},
      {"status-not-dict", "NSServicesStatus hat unerwartetes Format"},
  };
  for (const auto& [fault, error] : cases) {
    env_.set("PARLOOM_STANDIN_DEFAULTS", fault);
    EXPECT_EQ(install_quick_action(exe),
              std::unexpected("Schnellaktion installiert, aber Freischaltung fehlgeschlagen: " + error + hint));
  }
  // Both places to look for a tool are emptied, the tools folder and PATH, so that a real defaults
  // on the machine is not run instead.
  env_.set("PARLOOM_TOOLS_DIR", (home_.path() / "no-tools").string());
  env_.set("PATH", (home_.path() / "no-tools").string());
  EXPECT_EQ(install_text_service(exe),
            std::unexpected(std::string("Dienst installiert, aber Freischaltung fehlgeschlagen: No such file or directory. Bitte "
                                        "in Systemeinstellungen → Tastatur → Kurzbefehle → Dienste 'An Parloom senden' aktivieren.")));
  // The failed enabling did not undo the bundles; both workflows are written and name this
  // program.
  EXPECT_TRUE(text_service_status(exe).current);
  EXPECT_TRUE(quick_action_status(exe).current);
}

TEST_F(QuickAction, PrintServiceLinkStates) {
  const std::string exe = bundle_exe("Parloom.app").string();
  const fs::path link = pdf_services_dir() / "An Parloom senden";
  const auto status = [&] {
    const QuickActionStatus s = print_service_status(exe);
    return std::make_pair(s.installed, s.current);
  };
  EXPECT_EQ(status(), std::make_pair(false, false));
  // The refresh at start-up repairs a link the user has chosen to have, but must not install one.
  refresh_print_service(exe);
  // symlink_status looks at the link itself. A plain exists on the path would follow the link and
  // miss one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "a missing link is never created at start-up";

  fs::create_directories(pdf_services_dir());
  // Anything at the link's place counts as installed, even a regular file, while current asks for
  // the bundle of this app. The test creates none of the bundles, so a target need not exist to be
  // current, and the slash at the end of the first one makes no difference.
  const std::vector<std::tuple<const char*, std::function<void()>, std::pair<bool, bool>>> cases = {
      {"link ok", [&] { fs::create_symlink(home_.path() / "Parloom.app/", link); }, {true, true}},
      {"other target", [&] { fs::create_symlink(home_.path() / "Old.app", link); }, {true, false}},
      {"dangling", [&] { fs::create_symlink(home_.path() / "gone/Parloom.app", link); }, {true, false}},
      {"regular file", [&] { home_.write("Library/PDF Services/An Parloom senden", "x"); }, {true, false}},
  };
  for (const auto& [name, make, expected] : cases) {
    SCOPED_TRACE(name);
    fs::remove(link);
    make();
    EXPECT_EQ(status(), expected);
    refresh_print_service(exe);
    EXPECT_EQ(status(), std::make_pair(true, true)) << "the start-up refresh points it at this app";
    // The slash from the first row may survive the refresh, so it is dropped before the
    // comparison.
    std::string target = fs::read_symlink(link).string();
    if (target.ends_with('/')) target.pop_back();
    EXPECT_EQ(target, (home_.path() / "Parloom.app").string());
  }
  // The refresh has also created the inbox folders; no install has run up to this point.
  EXPECT_TRUE(fs::is_directory(home_.path() / "Parloom Inbox/Importiert"));
  EXPECT_TRUE(remove_print_service());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(remove_print_service()) << "nothing to remove";
  // The bundle is found from the program's path. A path outside a bundle has none, and a folder
  // ending in .apps is not taken for one.
  EXPECT_EQ(install_print_service("/usr/bin/parloom"), std::unexpected(std::string("App-Bundle-Pfad nicht auflösbar")));
  EXPECT_EQ(install_print_service(bundle_exe("Parloom.apps").string()), std::unexpected(std::string("App-Bundle-Pfad nicht auflösbar")));
}

TEST(ShareShortcut, CommandFromTheBundleLayout) {
  // The program lies in Contents/MacOS, so the engine is looked for in the Resources folder beside
  // it. $HOME and $PATH stay unexpanded in the text, for the shell that runs the command.
  EXPECT_EQ(share_shortcut_command("/Applications/Parloom.app/Contents/MacOS/parloom"),
            "export PATH=\"$HOME/.bun/bin:/opt/homebrew/bin:/usr/local/bin:$HOME/.local/bin:$PATH\"\n"
            "\"/Applications/Parloom.app/Contents/Resources/python/bin/python3\" "
            "\"/Applications/Parloom.app/Contents/Resources/ferry_dock.py\" --push-shared");
  // These paths have too few folders above the program to lead to a Resources folder, so an error
  // is answered instead of a command with a wrong path.
  EXPECT_EQ(share_shortcut_command("/parloom"), std::unexpected(std::string("Engine-Pfad im Bundle nicht auflösbar")));
  EXPECT_EQ(share_shortcut_command("parloom"), std::unexpected(std::string("Engine-Pfad im Bundle nicht auflösbar")));
}

}  // namespace
}  // namespace parloom::quickaction
