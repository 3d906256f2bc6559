/*
 * Runs the local GBrain onboarding code against real child processes: scripted tools are linked
 * into a temporary HOME, environment variables choose how they behave, and the tests compare
 * results, files, run logs and progress events. The fixtures build on each other, from plain
 * folders and PATH (Onboarding) through GBrain's run logs, config and settings (Status, Gbrain) to
 * a download host with a proxy (Install). Variables and files must be in place before the call
 * under test, because child processes inherit them at start. Most behaviour is laid down in case
 * tables that feed one parameterised test each. The later install tests run the installer on a
 * second thread to check quitting and concurrent settings writes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/lib.h"
#include "app/state.h"
#include "capture/pipeline.h"
#include "core/environment.h"
#include "core/private_temp.h"
#include "core/tool_paths.h"
#include "integrations/quickaction.h"
#include "local_ai/onboarding.h"
#include "parloom/build_info.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/download_host.h"
#include "support/local_server.h"
#include "support/model_ports.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
using parloom::testing::ScopedEnv;
using namespace std::chrono_literals;
using Runtime = LocalBrainRuntime;
using parloom::testing::ScopedEnv;

// The links made in the tests store this path as it stands. A relative symlink target is resolved
// from the link's own folder, so PARLOOM_SOURCE_DIR has to be an absolute path for the links to
// lead anywhere.
const fs::path stand_ins = fs::path(PARLOOM_SOURCE_DIR) / "stand-ins/bin";

// The reason expected whenever Bun's output holds a crash marker. It replaces the output itself,
// so a row that prints "received SigIll" expects this text and nothing of what Bun wrote.
const std::string avx2 =
    "Bun stuerzt auf dieser CPU ab (kein AVX2). Fallback: aeltere Bun-Version (Pre-bun-1.2 ohne "
    "AVX2-Pflicht) oder Node-Laufzeit nutzen.";
// Appended to the reason of a failed Bun when Node is not found either. The row with the output
// "boom" thus expects "Bun-Aufruf fehlgeschlagen: boom" followed directly by this text, leading
// blank included.
const std::string no_node = " -- Node ist nicht installiert, Fallback nicht verfuegbar";

// Counts repetitions, not characters or bytes: repeat("äb", 100) has 200 characters but 300 bytes,
// as ä takes two bytes in UTF-8. The tests of cut lengths rely on that difference. A count of zero
// or less gives an empty string.
std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Table rows are named in test names and failure messages by their `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  // The name goes to GoogleTest unchanged, which accepts only ASCII letters, digits and
  // underscores and wants each name once per suite. A row called "npm-fails" would therefore stop
  // the test program at start-up.
  return param.param.name;
}
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of the row types. The constraint admits only types whose `name` is exactly a const char*; other
// types keep GoogleTest's own printing, which may be a dump of raw bytes.
template <class Case>
  requires std::is_same_v<decltype(Case::name), const char*>
void PrintTo(const Case& row, std::ostream* os) {
  *os << row.name;
}

using parloom::testing::ScopedEnv;

// Where a test puts a stand-in tool: nowhere, on the process's PATH, or in HOME/.local/bin, which
// only the built PATH holds.
enum class Place { absent, on_path, in_local_bin };

// A temporary HOME, a PATH of one empty temporary folder and an empty tool folder, which takes the
// place of the package managers' folders in the built PATH: the machine's own Bun, Node and npm
// are never found, wherever they are installed. The stand-ins are linked in where a test wants
// them.
class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six trailing X in the buffer it is given, so the pattern must be a
    // modifiable string of this function, and root_ may be read from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "parloom-onboarding-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    path_dir_ = root_ / "path";
    fs::create_directories(home_);
    fs::create_directories(path_dir_);
    fs::create_directories(root_ / "tools");
    env_.set("HOME", home_.string());
    env_.set("PATH", path_dir_.string());
    env_.set(core::tools_dir_variable, (root_ / "tools").string());
    // Values inherited from the shell that started the tests would change how the linked tools
    // answer. Clearing them gives each test the tools' default behaviour until it chooses another.
    for (const char* name : {"PARLOOM_STANDIN_BUN",
                             "PARLOOM_STANDIN_BUN_STDOUT", "PARLOOM_STANDIN_BUN_STDERR",
                             "PARLOOM_STANDIN_NPM_PREFIX", "PARLOOM_STANDIN_NPM_LOG"}) {
      env_.unset(name);
    }
  }
  // remove_all deletes a symlink itself and does not follow it, so the linked programs in the
  // source tree outlive the temporary folder.
  void TearDown() override { fs::remove_all(root_); }

  static void link_stand_in(const std::string& name, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(stand_ins / name, at);
  }
  // Place::absent matches neither condition and links nothing, which lets the table tests call
  // this for each row without a check of their own.
  void put(const std::string& name, Place where) const {
    if (where == Place::on_path) link_stand_in(name, path_dir_ / name);
    if (where == Place::in_local_bin) link_stand_in(name, home_ / ".local/bin" / name);
  }
  void install_bun() const { link_stand_in("bun", home_ / ".bun/bin/bun"); }
  // Links the same program as install_bun, but at the place legacy_bun_path() names. Tests tell
  // the two apart by the path that appears in a command or URL.
  void install_legacy_bun() const {
    link_stand_in("bun", home_ / ".parloom/bun-legacy/bin/bun");
  }

  // The script lands in the tool folder that SetUp put into the built PATH, so look-ups find it by
  // name. A second call with the same name replaces the content. Do not use a name that was linked
  // with link_stand_in: the stream would follow the link and overwrite the program in the source
  // tree.
  fs::path write_script(const std::string& name, const std::string& body) const {
    const auto path = root_ / "tools" / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement. That matters because the
    // system can refuse to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string home() const { return home_.string(); }

  ScopedEnv env_;
  fs::path root_;
  fs::path home_;
  fs::path path_dir_;
};

// --- runtime probe ---

struct ProbeCase {
  const char* name;
  const char* bun_mode;  // nullptr: no Bun program
  // Both texts reach the Bun program through environment variables, and only when bun_mode is set.
  // In the rows without Bun they have no effect.
  std::string out;
  std::string err;
  Place node;
  // Rows with a hanging Bun need a short limit, since the test waits it out in full.
  std::chrono::milliseconds limit;
  Runtime runtime;
  // Compared in full, not as a part of the text. It is empty in the rows where Bun answers or is
  // not there at all.
  std::string reason;
};

class Probe : public Onboarding, public ::testing::WithParamInterface<ProbeCase> {};

// Each row gets its own fixture object and so its own HOME and environment. A null mode leaves Bun
// out completely, which is a different case from a Bun that fails: the first may end in node or
// none, the second is expected as bun_crashed.
TEST_P(Probe, DecidesRuntimeAndReason) {
  const auto& c = GetParam();
  if (c.bun_mode != nullptr) {
    install_bun();
    env_.set("PARLOOM_STANDIN_BUN", c.bun_mode);
    env_.set("PARLOOM_STANDIN_BUN_STDOUT", c.out);
    env_.set("PARLOOM_STANDIN_BUN_STDERR", c.err);
  }
  put("node", c.node);

  const auto probe = detect_local_brain_runtime(c.limit);
  // Compared by name so that a failure shows "node" against "none" instead of bare enum values.
  EXPECT_EQ(to_string(probe.runtime), to_string(c.runtime));
  EXPECT_EQ(probe.reason, c.reason);
}

// Tells a cut by characters from a cut by bytes. 200 characters are 100 repetitions and 300 bytes,
// while 200 bytes would end after 66 repetitions and one more ä, which is only 133 characters.
const std::string long_stderr = repeat("äb", 125);  // 250 characters, 375 bytes

// The rows fix an order of decisions. A marker in either stream gives the AVX2 text, except that
// "not implemented" counts in stderr only. Without a marker the reason is stderr, trimmed and then
// cut to 200 characters; with blank stderr it is "Bun-Version unbekannt", even when stdout held
// text. A missing Node adds its suffix to each of these. The second hanging row has a longer limit
// because Bun must have written its output before the limit ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"bun_answers", "ok", "", "", Place::absent, core::limits::short_run, Runtime::bun, ""},
        ProbeCase{"illegal_instruction_in_stderr_any_case", "sigill", "",
                  "Bun v1.2.0\nIlLeGaL InStRuCtIoN at 0x1f\n", Place::on_path, core::limits::short_run,
                  Runtime::bun_crashed, avx2},
        ProbeCase{"sigill_in_stderr", "fail", "", "received SigIll", Place::on_path,
                  core::limits::short_run, Runtime::bun_crashed, avx2},
        ProbeCase{"bun_crashes_in_stderr", "fail", "", "panic: Bun Crashes here", Place::on_path,
                  core::limits::short_run, Runtime::bun_crashed, avx2},
        ProbeCase{"not_implemented_in_stderr", "fail", "", "NOT IMPLEMENTED", Place::on_path,
                  core::limits::short_run, Runtime::bun_crashed, avx2},
        ProbeCase{"not_implemented_only_in_stdout_is_no_marker", "fail", "not implemented", "",
                  Place::on_path, core::limits::short_run, Runtime::bun_crashed, "Bun-Version unbekannt"},
        ProbeCase{"illegal_instruction_in_stdout", "fail", "Illegal Instruction", "",
                  Place::on_path, core::limits::short_run, Runtime::bun_crashed, avx2},
        ProbeCase{"long_stderr_trimmed_and_cut_to_200_characters", "fail", "",
                  "\n  " + long_stderr + " \n", Place::on_path, core::limits::short_run,
                  Runtime::bun_crashed, "Bun-Aufruf fehlgeschlagen: " + repeat("äb", 100)},
        ProbeCase{"invalid_bytes_in_stderr_replaced", "fail", "", "bad \xff byte", Place::on_path,
                  core::limits::short_run, Runtime::bun_crashed,
                  "Bun-Aufruf fehlgeschlagen: bad \xEF\xBF\xBD byte"},
        ProbeCase{"signal_without_output", "sigill", "", "", Place::on_path, core::limits::short_run,
                  Runtime::bun_crashed, "Bun-Version unbekannt"},
        ProbeCase{"failure_without_node", "fail", "", "boom", Place::absent, core::limits::short_run,
                  Runtime::bun_crashed, "Bun-Aufruf fehlgeschlagen: boom" + no_node},
        ProbeCase{"crash_without_node", "sigill", "", "illegal instruction", Place::absent,
                  core::limits::short_run, Runtime::bun_crashed, avx2 + no_node},
        ProbeCase{"silent_hang_is_a_failed_run", "hang", "", "", Place::absent, 300ms,
                  Runtime::bun_crashed, "Bun-Version unbekannt" + no_node},
        ProbeCase{"hang_keeps_the_output_it_left", "hang", "", "Illegal instruction",
                  Place::on_path, parloom::testing::room_to_start, Runtime::bun_crashed, avx2},
        ProbeCase{"no_bun_node_on_path", nullptr, "", "", Place::on_path, core::limits::short_run,
                  Runtime::node, ""},
        ProbeCase{"no_bun_node_in_home_local_bin", nullptr, "", "", Place::in_local_bin,
                  core::limits::short_run, Runtime::node, ""},
        ProbeCase{"neither_bun_nor_node", nullptr, "", "", Place::absent, core::limits::short_run,
                  Runtime::none, ""}),
    case_name<ProbeCase>);

// A folder satisfies a plain existence check, so the expected answer "none" with no reason shows
// that the probe asks for a program. Treating the folder as a broken Bun would give bun_crashed.
TEST_F(Onboarding, BunFolderInsteadOfProgramIsNotRun) {
  fs::create_directories(home_ / ".bun/bin/bun");
  const auto probe = detect_local_brain_runtime();
  EXPECT_EQ(probe.runtime, Runtime::none);
  EXPECT_EQ(probe.reason, "");
}

TEST_F(Onboarding, BunThatCannotStartNamesTheSystemError) {
  const auto bun = home_ / ".bun/bin/bun";
  fs::create_directories(bun.parent_path());
  // Copied rather than linked, because changing permissions through a link would take the execute
  // right from the program in the source tree. Without any execute bit the start fails for root as
  // well.
  fs::copy_file(stand_ins / "bun", bun);
  fs::permissions(bun, fs::perms::owner_read | fs::perms::owner_write);

  const auto probe = detect_local_brain_runtime();
  EXPECT_EQ(probe.runtime, Runtime::bun_crashed);
  const std::string prefix = "Bun liess sich nicht starten (";
  const std::string suffix = ")" + no_node;
  // The reason must be longer than both fixed parts together, so at least one character of system
  // text lies between them. This also keeps the subtraction below from wrapping around; it has to
  // be an ASSERT for that. The system's wording itself differs between platforms and is not
  // compared.
  ASSERT_GT(probe.reason.size(), prefix.size() + suffix.size()) << probe.reason;
  EXPECT_EQ(probe.reason.substr(0, prefix.size()), prefix);
  EXPECT_EQ(probe.reason.substr(probe.reason.size() - suffix.size()), suffix);
  EXPECT_EQ(probe.reason.find(bun.string()), std::string::npos) << "only the system's text";
}

// Both probes run in one process, so an answer remembered from the first call would still say none
// after Bun has been installed.
TEST_F(Onboarding, ProbeSeesABunInstalledAfterAnEarlierProbe) {
  EXPECT_EQ(detect_local_brain_runtime().runtime, Runtime::none);
  install_bun();
  EXPECT_EQ(detect_local_brain_runtime().runtime, Runtime::bun);
}

// The same words appear as the runtime in the JSON answers of check_environment and
// local_brain_status, so renaming one changes what those commands send.
TEST(RuntimeNames, AreTheLowerCaseJsonForms) {
  EXPECT_EQ(to_string(Runtime::bun), "bun");
  EXPECT_EQ(to_string(Runtime::bun_crashed), "bun_crashed");
  EXPECT_EQ(to_string(Runtime::node), "node");
  EXPECT_EQ(to_string(Runtime::none), "none");
}

// --- which ---

TEST_F(Onboarding, WhichPassesTheNameAloneToTheReplaceableWhich) {
  // This replacement succeeds only for exactly one argument that reads "x y". It would fail if the
  // name were split at the blank by a shell or if an option were passed along. The script's exit
  // status is that of its last test, so "other" is reported as not found.
  env_.set(core::tools_dir_variable, write_script("which", R"([ "$#" = 1 ] && [ "$1" = "x y" ])")
                                         .parent_path()
                                         .string());
  EXPECT_TRUE(which("x y"));
  EXPECT_FALSE(which("other"));
}

// The process's own PATH names one empty folder, so the second answer can be true only if the
// search uses the built PATH, which includes HOME/.local/bin.
TEST_F(Onboarding, WhichSearchesTheBuiltPath) {
  EXPECT_FALSE(which("node"));
  put("node", Place::in_local_bin);
  EXPECT_TRUE(which("node"));
}

TEST_F(Onboarding, WhichThatHangsCountsAsNotFound) {
  // exec turns the shell into the sleep itself. Ending the started process then ends the sleep
  // too, where a shell with a child could leave it running for the rest of its 300 seconds.
  env_.set(core::tools_dir_variable,
           write_script("which", "exec /bin/sleep 300").parent_path().string());
  EXPECT_FALSE(which("node", 300ms));
}

// --- npm entry script ---

struct NpmCase {
  const char* name;
  Place npm;
  const char* prefix;  // nullptr: the stand-in's default, a failing query
  std::chrono::milliseconds limit;
  // Holds the full path or the exact error text. The test first compares which of the two is
  // present and only then looks inside.
  std::expected<fs::path, std::string> expected;
};

class NpmEntry : public Onboarding, public ::testing::WithParamInterface<NpmCase> {};

TEST_P(NpmEntry, AsksNpmForItsGlobalPrefix) {
  const auto& c = GetParam();
  put("npm", c.npm);
  // "fail", "hang" and "empty" are modes of the npm program, not prefixes; other values are
  // printed as the prefix. An absent npm makes the variable irrelevant.
  if (c.prefix != nullptr) env_.set("PARLOOM_STANDIN_NPM_PREFIX", c.prefix);

  const auto entry = gbrain_npm_entry_path(c.limit);
  // An ASSERT, because the lines below dereference both sides, which is undefined when the other
  // alternative is held. The message shows whichever value came back.
  ASSERT_EQ(entry.has_value(), c.expected.has_value())
      << (entry ? entry->string() : entry.error());
  if (entry) {
    EXPECT_EQ(*entry, *c.expected);
  } else {
    EXPECT_EQ(entry.error(), c.expected.error());
  }
}

// Shared by the rows where npm fails, is missing or hangs: the caller learns only that the
// question could not be answered. A query that succeeds with a blank answer has its own text in
// the table.
const auto not_askable = std::unexpected(std::string("npm-Global-Prefix nicht erfragbar"));

// A prefix of " \t/usr/local " is expected as /usr/local/lib/node_modules/gbrain/src/cli.ts,
// trimmed and with the fixed tail joined on. The test never creates that file, so the function has
// to return the path without insisting that it exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, NpmEntry,
    ::testing::Values(
        NpmCase{"homebrew_prefix", Place::on_path, "/opt/homebrew", core::limits::short_run,
                fs::path("/opt/homebrew/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"prefix_trimmed", Place::on_path, " \t/usr/local ", core::limits::short_run,
                fs::path("/usr/local/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"npm_in_home_local_bin", Place::in_local_bin, "/opt/homebrew", core::limits::short_run,
                fs::path("/opt/homebrew/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"npm_fails", Place::on_path, "fail", core::limits::short_run, not_askable},
        NpmCase{"npm_missing", Place::absent, "/opt/homebrew", core::limits::short_run, not_askable},
        NpmCase{"npm_hangs", Place::on_path, "hang", 300ms, not_askable},
        NpmCase{"blank_prefix", Place::on_path, "empty", core::limits::short_run,
                std::unexpected(std::string("npm-Global-Prefix ist leer"))}),
    case_name<NpmCase>);

// --- stdio URL ---

enum class Legacy { absent, file, folder };

struct UrlCase {
  const char* name;
  Runtime runtime;
  Legacy legacy;
  const char* npm_prefix;  // nullptr: no npm at all
  std::string url;         // "~" stands for HOME
  // How often npm may be started while the URL is built. It is 0 where the answer does not depend
  // on npm and 1 where the global prefix is needed, so repeated queries fail the test too.
  int npm_runs;
};

class StdioUrl : public Onboarding, public ::testing::WithParamInterface<UrlCase> {
 protected:
  // The temporary HOME is known only at run time, so table rows write "~" for it. Each occurrence
  // is replaced, since the legacy form names two programs below HOME.
  std::string with_home(const std::string& text) const {
    std::string out;
    for (char ch : text) out += ch == '~' ? home() : std::string(1, ch);
    return out;
  }
  // Counts one line for each npm run. Without a log the stream does not open, the loop ends at
  // once and the result is 0, just what the rows without any npm run expect.
  int npm_runs() const {
    std::ifstream log(root_ / "npm.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
  }
};

TEST_P(StdioUrl, NamesTheCommandThatServesGbrain) {
  const auto& c = GetParam();
  if (c.legacy == Legacy::file) install_legacy_bun();
  // A folder at the place of the program must count as no legacy Bun. The row for this case
  // expects the one-part URL and no npm run.
  if (c.legacy == Legacy::folder) fs::create_directories(legacy_bun_path());
  if (c.npm_prefix != nullptr) {
    put("npm", Place::on_path);
    env_.set("PARLOOM_STANDIN_NPM_PREFIX", c.npm_prefix);
    env_.set("PARLOOM_STANDIN_NPM_LOG", (root_ / "npm.log").string());
  }

  EXPECT_EQ(gbrain_serve_stdio_url(c.runtime, local_gbrain_path()), with_home(c.url));
  EXPECT_EQ(npm_runs(), c.npm_runs);
}

// The three URL forms: GBrain's command alone, the legacy Bun followed by that command, and the
// legacy Bun followed by the script from npm's global folder.
const std::string one_part = "stdio:~/.bun/bin/gbrain serve";
const std::string legacy_with_gbrain =
    "stdio:~/.parloom/bun-legacy/bin/bun ~/.bun/bin/gbrain serve";
const std::string legacy_with_homebrew_entry =
    "stdio:~/.parloom/bun-legacy/bin/bun /opt/homebrew/lib/node_modules/gbrain/src/cli.ts serve";

// The legacy form needs two things: the runtime node or bun_crashed, and a regular file at the
// legacy path. Only then is npm asked. If npm is missing, fails or answers with a blank, the URL
// falls back to .bun/bin/gbrain, still started through the legacy Bun. In the row npm_prefix_blank
// npm runs once and its answer is discarded.
INSTANTIATE_TEST_SUITE_P(
    Cases, StdioUrl,
    ::testing::Values(
        UrlCase{"bun", Runtime::bun, Legacy::file, "/opt/homebrew", one_part, 0},
        UrlCase{"none", Runtime::none, Legacy::file, "/opt/homebrew", one_part, 0},
        UrlCase{"node_without_legacy_bun", Runtime::node, Legacy::absent, "/opt/homebrew",
                one_part, 0},
        UrlCase{"node_with_folder_for_legacy_bun", Runtime::node, Legacy::folder,
                "/opt/homebrew", one_part, 0},
        UrlCase{"node_with_legacy_bun", Runtime::node, Legacy::file, "/opt/homebrew",
                legacy_with_homebrew_entry, 1},
        UrlCase{"crashed_with_legacy_bun", Runtime::bun_crashed, Legacy::file, "/opt/homebrew",
                legacy_with_homebrew_entry, 1},
        UrlCase{"npm_missing", Runtime::node, Legacy::file, nullptr, legacy_with_gbrain, 0},
        UrlCase{"npm_fails", Runtime::bun_crashed, Legacy::file, "fail", legacy_with_gbrain, 1},
        UrlCase{"npm_prefix_blank", Runtime::node, Legacy::file, "empty", legacy_with_gbrain,
                1}),
    case_name<UrlCase>);

// A path with a blank fixes the exact form: neither quotes nor escapes are added around it.
TEST_F(Onboarding, StdioUrlInsertsTheGivenPathUnquoted) {
  EXPECT_EQ(gbrain_serve_stdio_url(Runtime::bun, "/Users/a b/gbrain"),
            "stdio:/Users/a b/gbrain serve");
}

// --- GBrain command and whether GBrain is installed ---

TEST_F(Onboarding, GbrainCommandPerRuntime) {
  // The steps below build on one another and must stay in order. Each repairs just one missing
  // part, which shows which error wins when several apply: first npm's prefix, then the legacy
  // Bun, then the entry script. When the prefix becomes known, legacy Bun and script are both
  // still missing, and the message about the legacy Bun is expected.
  const fs::path prefix = root_ / "npm-prefix";
  const fs::path entry = prefix / "lib/node_modules/gbrain/src/cli.ts";
  put("npm", Place::on_path);
  const std::string legacy_missing =
      "Legacy-Bun nicht installiert unter " + legacy_bun_path().string() +
      " -- bitte Onboarding erneut starten, damit die gepinnte AVX2-freie Bun-Version (1.1.45) "
      "heruntergeladen wird.";
  const std::string entry_missing = "gbrain-Entry-Skript nicht gefunden unter " + entry.string() +
                                    " -- npm-Installationspfad hat sich veraendert oder gbrain ist "
                                    "noch nicht installiert.";
  using Argv = std::vector<std::string>;
  using Built = std::expected<Argv, std::string>;
  // Reduces a built command to its argument list so that results can be compared in one
  // expression. It also checks that the command leaves environment and working directory unset.
  // Those checks are EXPECT because ASSERT can be used only in functions that return void.
  const auto argv_of = [](Runtime runtime) -> Built {
    auto command = build_gbrain_command(runtime);
    if (!command) return std::unexpected(command.error());
    EXPECT_FALSE(command->environment);
    EXPECT_FALSE(command->working_directory);
    return command->argv;
  };

  // The Bun command is built although nothing is installed yet. Whether it could run is the
  // separate question that gbrain_installed_for answers.
  EXPECT_EQ(argv_of(Runtime::bun), Built(Argv{local_gbrain_path().string()}));
  EXPECT_FALSE(gbrain_installed_for(Runtime::bun));
  install_bun();
  link_stand_in("gbrain", local_gbrain_path());
  EXPECT_TRUE(gbrain_installed_for(Runtime::bun));
  // For the runtime none the file in .bun/bin counts as installed, yet building a command is still
  // refused, because nothing is there to run it.
  EXPECT_TRUE(gbrain_installed_for(Runtime::none));
  EXPECT_EQ(argv_of(Runtime::none),
            Built(std::unexpected(std::string(
                "Weder Bun noch Node verfuegbar -- lokales GBrain kann nicht gestartet werden. Bitte "
                "Bun oder Node installieren und das Onboarding erneut ausfuehren."))));

  env_.set("PARLOOM_STANDIN_NPM_PREFIX", "fail");
  EXPECT_EQ(argv_of(Runtime::node), Built(std::unexpected(std::string("npm-Global-Prefix nicht erfragbar"))));
  env_.set("PARLOOM_STANDIN_NPM_PREFIX", prefix.string());
  EXPECT_EQ(argv_of(Runtime::node), Built(std::unexpected(legacy_missing)));
  install_legacy_bun();
  EXPECT_EQ(argv_of(Runtime::bun_crashed), Built(std::unexpected(entry_missing)));
  // .bun/bin/gbrain has been linked since the first steps, but Node homes start the script below
  // npm's prefix, which does not exist yet.
  EXPECT_FALSE(gbrain_installed_for(Runtime::node)) << "a Bun install's command does not count";
  fs::create_directories(entry.parent_path());
  // The file's presence is enough here; its content is never run in this test. From this point the
  // command has two parts, the legacy Bun and the script.
  std::ofstream(entry) << "// cli\n";
  EXPECT_EQ(argv_of(Runtime::node), Built(Argv{legacy_bun_path().string(), entry.string()}));
  EXPECT_TRUE(gbrain_installed_for(Runtime::bun_crashed));
}

// --- layout ---

TEST_F(Onboarding, LayoutIsJoinedOntoHomeAndRelativeWithoutIt) {
  // The functions are stored, not their results, so that the same table can be evaluated once with
  // HOME set and once without it.
  const std::vector<std::pair<fs::path (*)(), std::string>> layout = {
      {bun_path, ".bun/bin/bun"},
      {local_gbrain_path, ".bun/bin/gbrain"},
      {gbrain_config_path, ".gbrain/config.json"},
      {legacy_bun_path, ".parloom/bun-legacy/bin/bun"},
      {legacy_bun_install_dir, ".parloom/bun-legacy/bin"},
  };
  for (const auto& [path_of, relative] : layout) {
    EXPECT_EQ(path_of(), home_ / relative);
  }
  // With HOME unset the paths are expected to become relative, not empty and not rooted at "/".
  // The stdio URL below shows the same for text built from such a path.
  env_.unset("HOME");
  for (const auto& [path_of, relative] : layout) {
    EXPECT_EQ(path_of(), fs::path(relative));
  }
  EXPECT_EQ(gbrain_serve_stdio_url(Runtime::none, local_gbrain_path()),
            "stdio:.bun/bin/gbrain serve");
}

// --- PATH for child tools ---

TEST_F(Onboarding, BuiltPathPutsToolFoldersBeforeTheInheritedPath) {
  // An empty optional means the variable is unset, which differs from a variable set to nothing.
  // For PATH both are expected to give the same default, /usr/bin:/bin:/usr/sbin:/sbin.
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> path;
    std::string expected;
  };
  // The tool folders come first in fixed order, then HOME/.local/bin, then the inherited PATH as
  // it is. Entries already in the inherited PATH are not dropped: with
  // "/usr/local/bin:/opt/homebrew/bin" both folders appear twice. Without HOME the entry is the
  // relative ".local/bin".
  const std::vector<Case> cases = {
      {"/Users/a", "/usr/bin:/bin",
       "/opt/homebrew/bin:/usr/local/bin:/Users/a/.local/bin:/usr/bin:/bin"},
      {"/Users/a", std::nullopt,
       "/opt/homebrew/bin:/usr/local/bin:/Users/a/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/Users/a", "",
       "/opt/homebrew/bin:/usr/local/bin:/Users/a/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/Users/a", "/usr/local/bin:/opt/homebrew/bin",
       "/opt/homebrew/bin:/usr/local/bin:/Users/a/.local/bin:/usr/local/bin:/opt/homebrew/bin"},
      {std::nullopt, "/bin", "/opt/homebrew/bin:/usr/local/bin:.local/bin:/bin"},
  };
  // SetUp pointed this variable at an empty folder, which would take the place of
  // /opt/homebrew/bin and /usr/local/bin in the results below.
  env_.unset(core::tools_dir_variable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
    c.path ? env_.set("PATH", *c.path) : env_.unset("PATH");
    EXPECT_EQ(settings::build_path_env(), c.expected);
  }
  // The tool folder of tests and of the Linux run stands in for the package managers' folders.
  env_.set(core::tools_dir_variable, "/repo/stand-ins/bin");
  // One tool folder replaces both package manager folders, so the expected path has three entries
  // where the first row above has five.
  env_.set("HOME", "/Users/a");
  env_.set("PATH", "/usr/bin");
  EXPECT_EQ(settings::build_path_env(), "/repo/stand-ins/bin:/Users/a/.local/bin:/usr/bin");
}

// --- PATH of GBrain runs and the step runner ---

TEST_F(Onboarding, GbrainPathHasTheBunFolderOnlyForBunRuntimes) {
  // The base is read from the running process because it contains this test's temporary folders.
  // Bun's folder must stand before all of it, and a crashing Bun still gets it; for node and none
  // the path is unchanged.
  const auto base = settings::build_path_env();
  const auto with_bun = home() + "/.bun/bin:" + base;
  EXPECT_EQ(extend_path_with_runtime(Runtime::bun), with_bun);
  EXPECT_EQ(extend_path_with_runtime(Runtime::bun_crashed), with_bun);
  EXPECT_EQ(extend_path_with_runtime(Runtime::node), base);
  EXPECT_EQ(extend_path_with_runtime(Runtime::none), base);
}

struct StepCase {
  const char* name;
  std::string body;  // shell script
  // Handed to run_step as it is, so an empty value means the test asks for no limit.
  std::optional<std::chrono::milliseconds> limit;
  // A success carries no value and is written as {}; an error holds the complete message, label
  // included.
  std::expected<void, std::string> expected;
};

class Step : public Onboarding, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step, NamesTheLabelAndTheDetail) {
  const auto& c = GetParam();
  const auto script = write_script("step", c.body);
  // The script is started directly as the only argument. Its shebang line selects the shell, so no
  // quoting of the body is involved.
  const auto result = run_step({.argv = {script.string()}}, "Probe-Schritt", c.limit);
  ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? "" : result.error());
  if (!result) {
    EXPECT_EQ(result.error(), c.expected.error());
  }
}

// 1000 characters in 1100 bytes, because each ö takes two bytes. The expected cut to 400
// characters keeps 40 repetitions, which is 440 bytes; a cut by bytes would come out shorter.
const std::string thousand = repeat("ö123456789", 100);

// The detail is stderr, trimmed; only when stderr is blank does stdout take its place. When both
// are empty the message ends after the colon and blank. The limit is reported in whole seconds, so
// 300 ms reads as "0 s". Output of a successful step is ignored, even on stderr.
INSTANTIATE_TEST_SUITE_P(
    Cases, Step,
    ::testing::Values(
        StepCase{"success_ignores_output", "echo out; echo err >&2", std::nullopt, {}},
        StepCase{"stderr_is_the_detail_trimmed", "echo out; printf '  kaputt \\n' >&2; exit 3",
                 std::nullopt, std::unexpected(std::string("Probe-Schritt fehlgeschlagen: kaputt"))},
        StepCase{"blank_stderr_gives_stdout_cut_to_400_characters",
                 "printf '%s' '" + thousand + "'; printf ' \\n' >&2; exit 1", std::nullopt,
                 std::unexpected("Probe-Schritt fehlgeschlagen: " + repeat("ö123456789", 40))},
        StepCase{"nothing_printed", "exit 1", std::nullopt,
                 std::unexpected(std::string("Probe-Schritt fehlgeschlagen: "))},
        StepCase{"time_limit_ends_it", "exec /bin/sleep 300", 300ms,
                 std::unexpected(std::string(
                     "Probe-Schritt fehlgeschlagen: keine Antwort nach 0 s, abgebrochen"))}),
    case_name<StepCase>);

// A program that never started gives the label, a colon and the system's text, without the word
// "fehlgeschlagen". That separates it from a program that ran and returned an error. The limit is
// left at its default here.
TEST_F(Onboarding, StepThatCannotStartGivesLabelAndSystemText) {
  const auto result = run_step({.argv = {(root_ / "missing").string()}}, "Probe-Schritt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Probe-Schritt: No such file or directory");
}

// --- environment check ---

TEST(BundledPython, IsFoundInAnyCaseAndSlashDirection) {
  // Upper and lower case do not matter, and backslashes count like slashes. A versioned name such
  // as python3.12 is accepted below resources/python/bin, but below a plain python/bin only the
  // name python3 itself is, as the last row shows.
  struct Case {
    const char* path;
    bool bundled;
  };
  for (const auto& c : std::vector<Case>{
           {"/Applications/Parloom.app/Contents/Resources/python/bin/python3", true},
           {"C:\\Parloom\\RESOURCES\\Python\\bin\\python3.12", true},
           {"/opt/app/python/bin/python3", true},
           {"/opt/app/Python/Bin/Python3", true},
           {"/usr/bin/python3", false},
           {"python3", false},
           {"/opt/app/python/bin/python3.12", false}}) {
    EXPECT_EQ(is_bundled_python(c.path), c.bundled) << c.path;
  }
}

// What a home without any of the tools answers.
const std::string bare_environment =
    R"({"quick_action_installed":false,"quick_action_current":false,"python_bundled":false,)"
    R"("soffice":false,"pdftotext":false,"claude":false,"brew":false,"local_brain_runtime":"none",)"
    R"("local_brain_runtime_reason":"","libreoffice_state":"missing","pdftotext_state":"missing"})";

class Environment : public Onboarding {
 protected:
  void SetUp() override {
    Onboarding::SetUp();
    // Starts each test from a Python that is not bundled, whatever the calling shell had set. The
    // base SetUp runs first, so tests may still override this.
    env_.set("FERRYDOCK_PYTHON", "/usr/bin/python3");
  }
  // The quick action's state is handed over as a callable that check_environment can run itself.
  // The application handle is local, as nothing recorded on it is looked at.
  EnvironmentCheck check() const {
    testing::RecordingAppHandle app;
    return check_environment(app, [] { return quickaction::quick_action_status(); });
  }
};

// The whole JSON text is compared, so the order of the keys is fixed along with their values. The
// first answer, taken from an empty home, also shows that no tool of the machine leaks in.
TEST_F(Environment, FindsOnlyWhatIsThere) {
  EXPECT_EQ(to_json(check()).dump(),
            bare_environment);

  // The tool folder is part of the built PATH, which the look-ups search.
  for (const char* tool : {"pdftotext", "brew"}) write_script(tool, "exit 0");
  put("node", Place::in_local_bin);
  // The file does not have to exist: whether Python is bundled follows from the wording of the
  // path alone.
  env_.set("FERRYDOCK_PYTHON", "/Applications/Parloom.app/Contents/Resources/python/bin/python3");
  EXPECT_EQ(to_json(check()).dump(),
            R"({"quick_action_installed":false,"quick_action_current":false,"python_bundled":true,)"
            R"("soffice":false,"pdftotext":true,"claude":false,"brew":true,"local_brain_runtime":"node",)"
            R"("local_brain_runtime_reason":"","libreoffice_state":"missing","pdftotext_state":"available"})");
}

// An application folder is enough; no soffice program is put anywhere. The flag and the state must
// agree, since they answer the same question in two forms.
TEST_F(Environment, LibreOfficeInTheOwnApplicationsFolderNeedsNoSoffice) {
  fs::create_directories(home_ / "Applications/LibreOffice.app/Contents");
  const auto found = check();
  EXPECT_TRUE(found.soffice);
  EXPECT_EQ(found.libreoffice_state, ComponentState::available);
}

TEST_F(Environment, CrashingBunGivesItsReason) {
  install_bun();
  // No output is configured for the crash, so there is no marker to recognise and the reason falls
  // back to the unknown version. Node is not linked, which adds the suffix.
  env_.set("PARLOOM_STANDIN_BUN", "sigill");
  const auto found = check();
  EXPECT_EQ(found.local_brain_runtime, Runtime::bun_crashed);
  EXPECT_EQ(found.local_brain_runtime_reason, "Bun-Version unbekannt" + no_node);
}

// --- local GBrain status ---

class Status : public Onboarding {
 protected:
  // The base SetUp must come first: it creates root_, from which the log path is made.
  void SetUp() override {
    Onboarding::SetUp();
    env_.set("PARLOOM_STANDIN_GBRAIN_LOG", (root_ / "gbrain.log").string());
    for (const char* name : {"PARLOOM_STANDIN_GBRAIN", "PARLOOM_STANDIN_GBRAIN_FAULT",
                             "PARLOOM_STANDIN_GBRAIN_PACKAGE", "PARLOOM_STANDIN_GBRAIN_VERSION"}) {
      env_.unset(name);
    }
  }
  // The log's existence is the evidence, so this tells that GBrain has run at some time in the
  // test, not how often or when.
  bool gbrain_ran() const { return fs::exists(root_ / "gbrain.log"); }
};

// The URL is filled in although GBrain is missing: it names where the command will be. The missing
// log shows that no attempt was made to ask an absent GBrain for its version.
TEST_F(Status, WithoutGbrainNoVersionAndNoGbrainRun) {
  install_bun();
  const auto status = local_brain_status();
  EXPECT_TRUE(status.bun);
  EXPECT_FALSE(status.gbrain);
  EXPECT_FALSE(status.initialized);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.runtime, Runtime::bun);
  EXPECT_EQ(status.stdio_url, "stdio:" + home() + "/.bun/bin/gbrain serve");
  EXPECT_FALSE(gbrain_ran());
}

// Three answers from three sources: installed from the command's file, initialised from
// config.json, and the version from running GBrain, with the surrounding blanks removed. When that
// run fails only the version is lost, not the whole status.
TEST_F(Status, BunInstallAnswersItsVersion) {
  install_bun();
  link_stand_in("gbrain", local_gbrain_path());
  env_.set("PARLOOM_STANDIN_GBRAIN_VERSION", "  1.4.2 ");
  fs::create_directories(home_ / ".gbrain");
  std::ofstream(home_ / ".gbrain/config.json") << "{}";
  const auto status = local_brain_status();
  EXPECT_TRUE(status.gbrain);
  EXPECT_TRUE(status.initialized);
  EXPECT_EQ(status.version, "1.4.2");

  // Faults are written as the command's beginning, an equals sign and a mode, so this one touches
  // only the version query.
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", "--version=fail");
  EXPECT_EQ(local_brain_status().version, std::nullopt) << "a failing --version reads as none";
}

TEST_F(Status, NpmInstallCountsAsInstalledForNode) {
  put("node", Place::on_path);
  put("npm", Place::on_path);
  const fs::path prefix = root_ / "npm-prefix";
  env_.set("PARLOOM_STANDIN_NPM_PREFIX", prefix.string());
  install_legacy_bun();
  const auto entry = prefix / "lib/node_modules/gbrain/src/cli.ts";
  link_stand_in("../gbrain/gbrain", entry);
  env_.set("PARLOOM_STANDIN_GBRAIN_VERSION", "2.0.0");

  const auto status = local_brain_status();
  EXPECT_FALSE(status.bun);
  EXPECT_TRUE(status.gbrain) << "no .bun/bin/gbrain, but installed for its runtime";
  EXPECT_EQ(status.version, "2.0.0");
  EXPECT_EQ(status.runtime, Runtime::node);
  EXPECT_EQ(status.stdio_url, "stdio:" + legacy_bun_path().string() + " " + entry.string() + " serve");
}

// Goes through the command layer instead of calling the functions, and compares the text that
// leaves it. An unknown version must appear as null; the key is not dropped.
TEST_F(Status, CommandsAnswerTheRecordsInTheirKeyOrder) {
  env_.set("FERRYDOCK_PYTHON", "/usr/bin/python3");
  testing::CommandHarness harness;
  const auto env_answer = harness.call("check_environment");
  ASSERT_TRUE(env_answer) << env_answer.error();
  EXPECT_EQ(env_answer->dump(),
            bare_environment);
  const auto status = harness.call("local_brain_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->dump(), R"({"bun":false,"gbrain":false,"initialized":false,"version":null,)"
                            R"("runtime":"none","stdio_url":"stdio:)" +
                                home() + R"(/.bun/bin/gbrain serve"})");
}

// --- a home with the GBrain stand-in, for the model, maintenance and install commands ---

const fs::path stand_ins_root = fs::path(PARLOOM_SOURCE_DIR) / "stand-ins";

// Every run of a stand-in that logs itself, and the settings file of the data directory.
class Gbrain : public Status {
 protected:
  void SetUp() override {
    Status::SetUp();
    // The shared log that runs() reads. It lies below root_, so it starts empty for each test and
    // disappears with it.
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (root_ / "tools.log").string());
    env_.set("PARLOOM_STANDINS_DIR", stand_ins_root.string());
    for (const char* name : {"PARLOOM_STANDIN_GBRAIN_DOCTOR", "PARLOOM_STANDIN_GBRAIN_NEXT_VERSION",
                             "PARLOOM_STANDIN_NPM_INSTALL", "PARLOOM_STANDIN_BUN_INSTALL",
                             "PARLOOM_STANDIN_OLLAMA_MODELS", "PARLOOM_STANDIN_OLLAMA_CRLF",
                             "PARLOOM_STANDIN_OLLAMA_LIST", "PARLOOM_STANDIN_OLLAMA_PULL",
                             "PARLOOM_STANDIN_BREW", "PARLOOM_STANDIN_SCUTIL_PROXY",
                             "FERRYDOCK_PYTHON"}) {
      env_.unset(name);
    }
  }
  // Bun and GBrain installed the way the Bun stand-in installs them, optionally initialised.
  void ready_bun_home(bool initialised = true) const {
    install_bun();
    // Installing through the Bun program itself, rather than linking files, leaves the same layout
    // that an install or update meets later. The ASSERT below leaves only this helper on failure;
    // the calling test goes on.
    const auto installed = core::run({.argv = {bun_path().string(), "install", "-g", "x/gbrain#0a1b"}});
    ASSERT_TRUE(installed && installed->success());
    if (initialised) write_config(R"({"engine":"pglite"})");
    // Drops the record of the preparation, so that the runs a test counts are only those it caused
    // itself.
    fs::remove(root_ / "tools.log");
  }
  // Replaces the whole file. Tests use it both for a config GBrain could have written and for
  // content that is not an object or not JSON at all.
  void write_config(const std::string& text) const {
    fs::create_directories(home_ / ".gbrain");
    std::ofstream(home_ / ".gbrain/config.json") << text;
  }
  // Parsing is told not to throw. A missing or broken file gives a discarded value, which shows up
  // as a failed comparison instead of an exception.
  nlohmann::json config() const {
    std::ifstream in(home_ / ".gbrain/config.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Writes just the given members. The member function shares its name with the settings
  // namespace; in settings::update the name before the colons is looked up among namespaces and
  // types only, so both can be used in one test.
  void settings(const nlohmann::json& values) const {
    const auto path = home_ / "Library/Application Support/de.halvard.parloom/settings.json";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << values.dump();
  }
  nlohmann::json stored_settings() const {
    std::ifstream in(home_ / "Library/Application Support/de.halvard.parloom/settings.json");
    return nlohmann::json::parse(in, nullptr, false);
  }
  // The logged runs of one tool: argv and the environment Parloom set.
  std::vector<nlohmann::json> runs(std::string_view tool) const {
    // The log holds one JSON object per line, and file order is the order of the runs, which
    // front() and back() in the tests depend on. Without a log the result is empty. A line that is
    // not JSON throws and so fails the test.
    std::vector<nlohmann::json> found;
    std::ifstream in(root_ / "tools.log");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["tool"] == tool) found.push_back(std::move(entry));
    }
    return found;
  }
  // Joins the arguments with single blanks: {"embed", "--stale"} becomes "embed --stale". The
  // borders between arguments are lost, which keeps the tables readable but cannot show how an
  // argument with blanks was passed.
  std::vector<std::string> gbrain_calls() const {
    std::vector<std::string> calls;
    for (const auto& run : runs("gbrain")) {
      std::string joined;
      for (const auto& arg : run["argv"]) joined += (joined.empty() ? "" : " ") + arg.get<std::string>();
      calls.push_back(joined);
    }
    return calls;
  }
};

// --- embedding plan and switch ---

TEST(EmbeddingMode, FollowsTheDecisionTable) {
  struct Case {
    std::optional<std::string> desired;
    std::uint32_t desired_dims;
    FilePlaneEmbedding current;
    EmbeddingMode mode;
  };
  const std::optional<std::string> none;
  // No wish and no current model is nothing to do; no wish over a model disables it. The same
  // model with the same dimension is left alone. Another model of equal dimension, 1536 over 1536,
  // needs only new embeddings, while 768 over 1024 needs a new store. In the last row both
  // dimensions are 0, meaning unknown, and equal zeros do not count as a match, so the result is
  // reinit.
  for (const auto& c : std::vector<Case>{
           {none, 0, {none, 0}, EmbeddingMode::noop},
           {none, 0, {"openai:bge-m3", 1024}, EmbeddingMode::disable},
           {"openai:bge-m3", 1024, {none, 0}, EmbeddingMode::reinit},
           {"openai:bge-m3", 1024, {"openai:bge-m3", 1024}, EmbeddingMode::noop},
           {"openai:text-embedding-3-small", 1536, {"openai:text-embedding-3-large", 1536}, EmbeddingMode::reembed},
           {"openai:bge-m3", 768, {"openai:bge-m3", 1024}, EmbeddingMode::reinit},
           {"ollama:x", 0, {"ollama:y", 0}, EmbeddingMode::reinit},
       }) {
    EXPECT_EQ(to_string(decide_embedding_mode(c.desired, c.desired_dims, c.current)), to_string(c.mode))
        << c.desired.value_or("none") << " over " << c.current.model.value_or("none");
  }
}

// Faulty content reads as no model and dimension 0, never as an error. The two members are judged
// separately: with the dimension written as the string "1024" the model "x" is kept and only the
// dimension becomes 0. A negative number also gives 0.
TEST_F(Gbrain, ConfigIsReadForgivingly) {
  struct Case {
    const char* text;
    std::optional<std::string> model;
    std::uint32_t dims;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"embedding_model":" openai:bge-m3 ","embedding_dimensions":1024})", "openai:bge-m3", 1024},
           {R"({"embedding_model":"x","embedding_dimensions":"1024"})", "x", 0},
           {R"({"embedding_model":"  ","embedding_dimensions":-5})", std::nullopt, 0},
           {R"({"embedding_model":7})", std::nullopt, 0},
           {"[1,2]", std::nullopt, 0},
           {"not json", std::nullopt, 0}}) {
    write_config(c.text);
    const auto read = read_file_plane_embedding(gbrain_config_path());
    EXPECT_EQ(read.model, c.model) << c.text;
    EXPECT_EQ(read.dims, c.dims) << c.text;
  }
}

// GBrain is not installed here, so the plan depends only on config.json and the settings. A config
// without embedding members counts as initialised with no current model, and going from there to a
// model of dimension 1024 is a rebuild, which is reported as destructive.
TEST_F(Gbrain, PlanOfLocalEmbeddingsOnAFreshGbrainIsADestructiveReinit) {
  testing::CommandHarness harness;
  EXPECT_EQ(harness.call("embedding_plan"),
            core::ipc::Answer(std::unexpected(std::string("Lokales GBrain ist noch nicht initialisiert."))));
  write_config(R"({"engine":"pglite"})");
  settings({{"embedding_provider", "local"}});
  const auto plan = harness.call("embedding_plan");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->dump(), R"({"current_model":null,"current_dims":0,"new_model":"openai:bge-m3","new_dims":1024,)"
                          R"("mode":"reinit","destructive":true})");
}

struct SwitchCase {
  const char* name;
  nlohmann::json settings;
  // Written as GBrain's config.json before the switch; it decides which model and dimension the
  // wish is compared with.
  std::string config;
  const char* fault;  // PARLOOM_STANDIN_GBRAIN_FAULT
  std::expected<std::string, std::string> result;
  // The complete list in order, so an extra command fails a row as much as a missing one. It is
  // empty when the wanted state already holds.
  std::vector<std::string> calls;
  std::optional<std::string> model_after;  // "embedding_model" of config.json afterwards
};

class Switch : public Gbrain, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Switch, TakesTheLeastDestructiveWay) {
  const auto& c = GetParam();
  // Local embeddings send GBrain to the embedding server's port, which must not be another's.
  PARLOOM_CLAIM_MODEL_PORTS(8766);
  // Installed without a config, because the row brings its own.
  ready_bun_home(false);
  write_config(c.config);
  settings(c.settings);
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", c.fault);
  EXPECT_EQ(set_embedding_model(), c.result);
  EXPECT_EQ(gbrain_calls(), c.calls);
  const auto after = config();
  // The key is looked for before it is read: indexing a constant JSON object with a missing key is
  // undefined. Reading the file after the call also shows which model a failed switch leaves
  // behind.
  EXPECT_EQ(after.contains("embedding_model") ? std::optional(after["embedding_model"].get<std::string>()) : std::nullopt,
            c.model_after);
}

// No dimension is given. The row over `large` expects a mere re-embedding, so the dimension has to
// come out as 1536 by itself. The key is padded with blanks to show that it is trimmed before use.
const nlohmann::json openai_small = {{"embedding_provider", "openai"},
                                     {"embedding_model", "text-embedding-3-small"},
                                     {"embedding_api_key", "  sk-test  "}};
// The member "x" belongs to nobody and serves to show that rewriting the file keeps members it
// does not know.
const std::string large = R"({"embedding_model":"openai:text-embedding-3-large","embedding_dimensions":1536,"x":1})";

// From 1536 to 1536 only the embeddings are recomputed, and if that fails the old model is in the
// file again. From 1536 to 1024 the store is rebuilt and the migrations follow. If the rebuild
// fails, the migrations are not attempted and the old model stays. Switching off also rebuilds,
// without embeddings, and leaves no model entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, Switch,
    ::testing::Values(
        SwitchCase{"same_dimension_reembeds", openai_small, large, "",
                   "Embedding auf openai:text-embedding-3-small umgestellt (Seiten neu berechnet, nichts verworfen)",
                   {"embed --stale"}, "openai:text-embedding-3-small"},
        SwitchCase{"failed_reembed_puts_the_old_model_back", openai_small, large, "embed=fail",
                   std::unexpected(std::string(
                       "Embeddings neu berechnen fehlgeschlagen: gbrain: embed --stale failed: simulated fault")),
                   {"embed --stale"}, "openai:text-embedding-3-large"},
        SwitchCase{"new_dimension_reinitialises", {{"embedding_provider", "local"}}, large, "",
                   "Embedding umgestellt auf openai:bge-m3",
                   {"reinit-pglite --embedding-model openai:bge-m3 --embedding-dimensions 1024 --yes --no-sync",
                    "apply-migrations --yes"},
                   "openai:bge-m3"},
        SwitchCase{"off_disables", nlohmann::json::object(), large, "", "Embedding deaktiviert (Keyword-Suche)",
                   {"init --pglite --force --no-embedding", "apply-migrations --yes"}, std::nullopt},
        SwitchCase{"already_off", nlohmann::json::object(), R"({"engine":"pglite"})", "",
                   "Embedding ist bereits deaktiviert", {}, std::nullopt},
        SwitchCase{"already_on", {{"embedding_provider", "local"}},
                   R"({"embedding_model":"openai:bge-m3","embedding_dimensions":1024})", "",
                   "Embedding ist bereits auf openai:bge-m3", {}, "openai:bge-m3"},
        SwitchCase{"failed_rebuild_ends_it", {{"embedding_provider", "local"}}, large, "reinit-pglite=fail",
                   std::unexpected(std::string(
                       "Embedding-Umstellung fehlgeschlagen: gbrain: reinit-pglite --embedding-model failed: "
                       "simulated fault")),
                   {"reinit-pglite --embedding-model openai:bge-m3 --embedding-dimensions 1024 --yes --no-sync"},
                   "openai:text-embedding-3-large"}),
    case_name<SwitchCase>);

TEST_F(Gbrain, ReembedCopiesTheTrimmedOpenaiKeyAndKeepsOtherMembers) {
  ready_bun_home(false);
  write_config(large);
  settings(openai_small);
  ASSERT_TRUE(set_embedding_model());
  EXPECT_EQ(config()["openai_api_key"], "sk-test");
  EXPECT_EQ(config()["x"], 1);
  // Masked to the permission bits and compared for equality, so any right for group or others
  // fails the test. The file holds a key, hence only its owner may read it.
  EXPECT_EQ(fs::status(gbrain_config_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& run : runs("gbrain")) {
    EXPECT_EQ(run["env"]["OPENAI_API_KEY"], "sk-test") << "the embedding pairs reach embed";
  }
}

TEST_F(Gbrain, ALinkedConfigStaysALinkAndItsTargetIsWritten) {
  ready_bun_home(false);
  // The real file lies outside .gbrain, as with settings kept in a separate folder. No config.json
  // may exist before the link is made, which is why the home is prepared without one.
  const fs::path real = root_ / "dotfiles/gbrain.json";
  fs::create_directories(real.parent_path());
  std::ofstream(real) << large;
  fs::create_directories(home_ / ".gbrain");
  fs::create_symlink(real, gbrain_config_path());
  settings(openai_small);
  ASSERT_TRUE(set_embedding_model());
  // Writing a new file and renaming it over this path would replace the link with a plain file and
  // leave the target unchanged. The target therefore has to be resolved before writing.
  EXPECT_TRUE(fs::is_symlink(gbrain_config_path()));
  const auto written = nlohmann::json::parse(testing::read_file(real), nullptr, false);
  EXPECT_EQ(written["openai_api_key"], "sk-test");
  EXPECT_EQ(written["x"], 1);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Gbrain, ReinitKeepsOneBackupGenerationMore) {
  // Local embeddings send GBrain to the embedding server's port, which must not be another's.
  PARLOOM_CLAIM_MODEL_PORTS(8766);
  ready_bun_home(false);
  write_config(large);
  settings({{"embedding_provider", "local"}});
  // Two older generations are laid out: "one" in the current backup and "zero" in the previous
  // one. After the rebuild "one" must have moved to the previous place, "zero" must be gone, and
  // the current place belongs to the store just replaced. Without that shift the new backup would
  // collide with the old one.
  const auto state = home_ / ".gbrain";
  fs::create_directories(state / "brain.pglite");
  fs::create_directories(state / "brain.pglite.bak");
  std::ofstream(state / "brain.pglite.bak/generation") << "one";
  fs::create_directories(state / "brain.pglite.bak.prev/old");  // a folder with contents goes
  std::ofstream(state / "brain.pglite.bak.prev/old/file") << "zero";

  ASSERT_TRUE(set_embedding_model());
  EXPECT_EQ(testing::read_file(state / "brain.pglite.bak.prev/generation"), "one");
  EXPECT_FALSE(fs::exists(state / "brain.pglite.bak.prev/old"));
  EXPECT_TRUE(fs::is_directory(state / "brain.pglite.bak")) << "GBrain's own backup of the replaced store";
}

// Checks the order of refusals. With nothing installed each command says so, and the doctor has a
// shorter text of its own. Once GBrain is installed but has no config, the embedding switch
// refuses with the next reason instead of running anything.
TEST_F(Gbrain, ModelCommandsNeedAnInstalledGbrain) {
  testing::CommandHarness harness;
  const auto refused = core::ipc::Answer(std::unexpected(std::string(
      "Lokales GBrain ist nicht installiert -- zuerst einrichten.")));
  for (const char* command : {"set_embedding_model", "set_synthesis_model", "set_reranker", "update_local_brain"}) {
    EXPECT_EQ(harness.call(command), refused) << command;
  }
  EXPECT_EQ(harness.call("local_brain_doctor"),
            core::ipc::Answer(std::unexpected(std::string("Lokales GBrain ist nicht installiert."))));
  ready_bun_home(false);
  EXPECT_EQ(harness.call("set_embedding_model"),
            core::ipc::Answer(std::unexpected(
                std::string("Lokales GBrain ist noch nicht initialisiert -- bitte zuerst einrichten."))));
}

struct OptionCase {
  const char* name;
  nlohmann::json settings;
  // A plain function pointer, so that one table can hold both commands. It takes functions of this
  // exact type, which the two small wrappers below provide.
  std::string (*command)();
  std::string result;
  std::vector<std::string> calls;
};

class Options : public Gbrain, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(Options, SetGbrainsModels) {
  const auto& c = GetParam();
  ready_bun_home();
  settings(c.settings);
  EXPECT_EQ(c.command(), c.result);
  EXPECT_EQ(gbrain_calls(), c.calls);
}

// An error becomes the word "error", which equals no expected text, so a failing command fails its
// row. The error's own wording is lost here and is checked in separate tests.
std::string synthesis() { return set_synthesis_model().value_or("error"); }
std::string reranker() { return set_reranker().value_or("error"); }

// Setting a synthesis model always touches two options: the bundled provider sets both to the same
// model, another provider unsets the expansion model, and no model at all unsets both. The
// reranker needs two commands to be switched on and only one to be switched off, so its model
// option stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, Options,
    ::testing::Values(
        OptionCase{"bundled_synthesis_sets_both_models",
                   {{"synthesis_provider", "bundled"}},
                   synthesis,
                   "Synthese laeuft ueber openrouter:voxtral-mini-3b",
                   {"config set models.default openrouter:voxtral-mini-3b",
                    "config set expansion_model openrouter:voxtral-mini-3b"}},
        OptionCase{"other_synthesis_unsets_the_expansion_model",
                   {{"synthesis_provider", "openai"}, {"synthesis_model", "gpt-4o-mini"}},
                   synthesis,
                   "Synthese laeuft ueber openai:gpt-4o-mini",
                   {"config set models.default openai:gpt-4o-mini", "config unset expansion_model"}},
        OptionCase{"no_synthesis_model_unsets_both", nlohmann::json::object(), synthesis,
                   "Synthese nutzt wieder das Standardmodell (Claude)",
                   {"config unset models.default", "config unset expansion_model"}},
        OptionCase{"local_reranker", {{"reranker_provider", "local"}}, reranker,
                   "Reranker aktiv: llama-server-reranker:reranker",
                   {"config set search.reranker.enabled true",
                    "config set search.reranker.model llama-server-reranker:reranker"}},
        OptionCase{"no_reranker", nlohmann::json::object(), reranker, "Reranker aus",
                   {"config set search.reranker.enabled false"}}),
    case_name<OptionCase>);

TEST_F(Gbrain, FailingSynthesisModelEndsTheCommand) {
  ready_bun_home();
  settings({{"synthesis_provider", "bundled"}});
  // The fault matches only the first of the two commands, which prints its complaint to stdout.
  // The expected detail is cut to 400 characters, and the single logged call shows that the
  // expansion model is not tried afterwards.
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", "config set models.default=fail-stdout");
  using Text = std::expected<std::string, std::string>;
  const Text failed = std::unexpected("Synthese-Modell fehlgeschlagen: " + repeat("x", 400));
  EXPECT_EQ(set_synthesis_model(), failed);
  EXPECT_EQ(gbrain_calls().size(), 1U);
}

// --- maintenance commands ---

TEST_F(Gbrain, DoctorAnswersGbrainsJsonWhateverItsExitStatus) {
  ready_bun_home();
  struct Case {
    const char* mode;
    std::expected<std::string, std::string> answer;  // the JSON's "status", or the error
  };
  // What decides is whether the output is JSON, not the exit status: the mode exit1-json ends with
  // an error status and still gives an answer whose status member is "error". Only output that
  // cannot be read as JSON turns into an error text.
  for (const auto& c : std::vector<Case>{
           {"ok", "ok"},
           {"warn", "warn"},
           {"exit1-json", "error"},
           {"not-json", std::unexpected(std::string("Diagnose fehlgeschlagen: the database could not be opened"))}}) {
    env_.set("PARLOOM_STANDIN_GBRAIN_DOCTOR", c.mode);
    const auto doctor = local_brain_doctor();
    ASSERT_EQ(doctor.has_value(), c.answer.has_value()) << c.mode;
    if (doctor) {
      EXPECT_EQ((*doctor)["status"], *c.answer);
    } else {
      EXPECT_EQ(doctor.error(), c.answer.error());
    }
  }
  // Four modes, one run each: an unreadable answer is not followed by a second attempt.
  EXPECT_EQ(gbrain_calls(), std::vector<std::string>(4, "doctor --json"));
}

TEST(OllamaListing, MatchesNamesAndTags) {
  // Mixes line endings on purpose: a carriage return that stayed at the end of a line must not
  // disturb the match. Only the part before the colon is compared, so llama3:70b is found through
  // llama3:8b, while the bare tag 8b is not. The heading is not skipped, which is why "NAME" is
  // found.
  const std::string listing =
      "NAME              ID     SIZE\r\nnomic-embed-text:latest  0a1  274 MB\r\nllama3:8b  0b2  4 GB\n";
  struct Case {
    const char* model;
    bool present;
  };
  for (const auto& c : std::vector<Case>{{"nomic-embed-text", true},
                                         {"nomic-embed-text:latest", true},
                                         {"llama3:70b", true},  // another tag of a listed name counts
                                         {"llama3", true},
                                         {"mxbai-embed-large", false},
                                         {"8b", false},
                                         {"NAME", true}}) {
    EXPECT_EQ(ollama_lists(listing, c.model), c.present) << c.model;
  }
}

// The first answer comes before Ollama is linked, so the order of the steps matters. A blank name
// is answered without starting Ollama, and other names are trimmed before they are compared or
// passed on. A failing list reads as "model not there" and raises no error.
TEST_F(Gbrain, OllamaStatusAndPull) {
  EXPECT_EQ(to_json(ollama_status("llama3")).dump(), R"({"installed":false,"model_present":false})");
  put("ollama", Place::in_local_bin);
  env_.set("PARLOOM_STANDIN_OLLAMA_MODELS", "nomic-embed-text:latest");
  env_.set("PARLOOM_STANDIN_OLLAMA_CRLF", "1");
  EXPECT_EQ(to_json(ollama_status("  ")).dump(), R"({"installed":true,"model_present":false})");
  EXPECT_TRUE(runs("ollama").empty()) << "no list for a blank name";
  EXPECT_TRUE(ollama_status(" nomic-embed-text ").model_present);
  EXPECT_FALSE(ollama_status("llama3").model_present);
  env_.set("PARLOOM_STANDIN_OLLAMA_LIST", "fail");
  EXPECT_FALSE(ollama_status("nomic-embed-text").model_present);

  using Text = std::expected<std::string, std::string>;
  EXPECT_EQ(ollama_pull_model("   "), Text(std::unexpected(std::string("Kein Modellname angegeben."))));
  EXPECT_EQ(ollama_pull_model(" llama3 "), Text("Modell llama3 geladen"));
  // Looks at the arguments of the last run, not at the answer text, to show that the trimmed name
  // is what Ollama received.
  EXPECT_EQ(runs("ollama").back()["argv"], nlohmann::json({"pull", "llama3"}));
  env_.set("PARLOOM_STANDIN_OLLAMA_PULL", "fail");
  EXPECT_EQ(ollama_pull_model("x"),
            Text(std::unexpected(std::string(
                "Ollama-Modell laden fehlgeschlagen: Error: pull model manifest: file does not exist: x"))));
  for (const auto& run : runs("ollama")) EXPECT_FALSE(run["env"].contains("HTTPS_PROXY"));
}

// Three outcomes with three forms: a brew that cannot be started gives a message with the system's
// text, a successful run a fixed sentence, and a failing run brew's own error line without a label
// in front.
TEST_F(Gbrain, LibreOfficeThroughBrew) {
  using Text = std::expected<std::string, std::string>;
  EXPECT_EQ(install_libreoffice(), Text(std::unexpected(std::string("brew nicht ausfuehrbar: No such file or directory"))));
  put("brew", Place::in_local_bin);
  EXPECT_EQ(install_libreoffice(), Text("LibreOffice installiert (brew)"));
  env_.set("PARLOOM_STANDIN_BREW", "fail");
  EXPECT_EQ(install_libreoffice(), Text(std::unexpected(std::string("Error: Download failed on Cask 'libreoffice'"))));
}

TEST_F(Gbrain, ExampleDocumentReplacesWhateverHoldsItsName) {
  const auto tmp = root_ / "tmp";
  fs::create_directories(tmp);
  env_.set("TMPDIR", tmp.string());
  const auto target = root_ / "elsewhere.md";
  std::ofstream(target) << "keep";
  // The name is already taken by a link to another file. Writing through it would destroy that
  // file, so its content is compared after the call.
  fs::create_symlink(target, tmp / "Parloom-Beispiel.md");

  const auto path = create_example_document();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (tmp / "Parloom-Beispiel.md").string());
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(testing::read_file(target), "keep") << "the link was replaced, not followed";
  const auto text = testing::read_file(*path);
  // Comparing with example_document_text() alone would accept any text, as both sides come from
  // the same source. The checks that follow therefore fix the beginning, one passage in the middle
  // and the end.
  EXPECT_EQ(text, example_document_text());
  EXPECT_TRUE(text.starts_with("# Projekt Atlas — Statusnotiz (Beispiel)\n\n**Datum:** 3. Juli 2026\n"));
  EXPECT_NE(text.find("\n## Offene Punkte\n\n- Die Schnittstelle zum Abrechnungssystem ist noch nicht final "
                      "spezifiziert; zuständig ist "),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("zuständig?*\n"));
}

// Another user's file at the name in a shared temporary folder cannot be renamed over (the
// sticky bit); a folder with content at the name refuses the rename the same way, also to root.
TEST_F(Gbrain, ExampleDocumentGoesIntoAPrivateFolderWhenItsNameCannotBeTaken) {
  const auto tmp = root_ / "tmp";
  fs::create_directories(tmp / "Parloom-Beispiel.md");
  // The file inside matters: an empty folder might simply be removed or replaced, while one with
  // content blocks its name for good.
  std::ofstream(tmp / "Parloom-Beispiel.md" / "theirs") << "keep";
  env_.set("TMPDIR", tmp.string());

  const auto path = create_example_document();
  ASSERT_TRUE(path) << path.error();
  const fs::path written(*path);
  EXPECT_EQ(written.filename(), "Parloom-Beispiel.md");
  EXPECT_TRUE(core::is_private_dir(written.parent_path())) << *path;
  // The private folder has to lie directly in TMPDIR, so the document stays in the temporary area
  // even when its usual name is taken.
  EXPECT_EQ(written.parent_path().parent_path(), tmp);
  EXPECT_EQ(testing::read_file(written), example_document_text());
  EXPECT_EQ(testing::read_file(tmp / "Parloom-Beispiel.md" / "theirs"), "keep");
}

// GBrain's self-test has the time limit of an engine run; once over, the answer says so.
TEST_F(Gbrain, DoctorThatOutlastsItsLimitAnswersTheTimeoutText) {
  ready_bun_home();
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", "doctor=hang");
  const auto doctor = local_brain_doctor(std::chrono::milliseconds(300));
  ASSERT_FALSE(doctor);
  // The expected text is made from the same 300 ms that were passed in. It would not match if the
  // message were built from the usual limit instead of the one in force.
  EXPECT_EQ(doctor.error(), settings::timeout_text(std::chrono::milliseconds(300)));
}

// --- install and update ---

const std::string bun_zip = "/oven-sh/bun/releases/download/bun-v1.2.21/bun-darwin-aarch64.zip";
// The request paths as the download host sees them. They serve twice: as the expected downloads in
// the tables and as the keys under which a test makes the host misbehave.
const std::string legacy_zip = "/oven-sh/bun/releases/download/bun-v1.1.45/bun-darwin-aarch64.zip";

enum class Home { none, bun, bun_crashed, node };

// A home as a Mac of each kind has it, the download stand-in serving the Bun zips, the real curl
// and unzip in the tool folder, and a system proxy, whose variables must reach only the runs that
// download and the database initialisation.
class Install : public Gbrain {
 protected:
  void SetUp() override {
    // The host's folder is named after the process and this object's address, so test programs
    // running side by side do not meet. It cannot lie in root_, which the base SetUp creates only
    // afterwards; the host starts before HOME and PATH are changed.
    host_dir_ = fs::temp_directory_path() / ("parloom-dl-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    host_ = std::make_unique<testing::DownloadHost>(host_dir_);
    Gbrain::SetUp();
    // The real curl and unzip, each run noted with whether the proxy reached it.
    for (const char* tool : {"curl", "unzip"}) {
      // Each wrapper first notes its name with the proxy it was given, or "direct" when there is
      // none, and then becomes the real program through exec. The process id stays the same, so
      // ending the started process ends the real transfer.
      write_script(tool, std::string("echo \"") + tool + " ${HTTPS_PROXY:-direct}\" >> '" +
                             (root_ / "transfers.log").string() + "'; exec /usr/bin/" + tool + " \"$@\"");
    }
    link_stand_in("scutil", root_ / "tools/scutil");
    // The proxy in the form the system's scutil prints. Host and port are expected to reach curl
    // joined into one HTTPS_PROXY value, as the transfer log shows.
    std::ofstream(root_ / "proxy.txt") << "<dictionary> {\n  HTTPSEnable : 1\n  HTTPSPort : 3128\n"
                                          "  HTTPSProxy : proxy.test\n}\n";
    env_.set("PARLOOM_STANDIN_SCUTIL_PROXY", (root_ / "proxy.txt").string());
    fs::create_directories(root_ / "tmp");
    // A temporary folder of its own, so that temp_files() lists what an install left behind and
    // nothing from other programs.
    env_.set("TMPDIR", (root_ / "tmp").string());
    env_.set("PARLOOM_STANDIN_NPM_PREFIX", (root_ / "npm-prefix").string());
  }
  // The host is stopped before its folder is deleted, as it serves files from there while it
  // lives.
  void TearDown() override {
    Gbrain::TearDown();
    host_.reset();
    fs::remove_all(host_dir_);
  }
  // Node and npm are needed for both kinds that end up on the legacy Bun. Home::none sets up
  // nothing, and for Home::bun the linked Bun alone is enough.
  void prepare(Home kind) {
    if (kind == Home::bun || kind == Home::bun_crashed) install_bun();
    if (kind == Home::bun_crashed) env_.set("PARLOOM_STANDIN_BUN", "sigill");
    if (kind == Home::bun_crashed || kind == Home::node) {
      link_stand_in("node", root_ / "tools/node");
      link_stand_in("npm", root_ / "tools/npm");
    }
  }
  // Puts each event into one line of phase, percentage and note, so that whole sequences can be
  // compared at once. The event name is checked on the way, so an event of another kind fails the
  // test.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events()) {
      EXPECT_EQ(event.name, "install-local-brain-progress");
      out.push_back(event.payload["phase"].get<std::string>() + " " + std::to_string(event.payload["pct"].get<int>()) +
                    " " + event.payload["note"].get<std::string>());
    }
    return out;
  }
  // A missing file gives an empty list. The Bun home depends on this: nothing is downloaded there,
  // so the transfer log is never created.
  static std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool proxied(const nlohmann::json& run) const { return run["env"].contains("HTTPS_PROXY"); }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) files.push_back(entry.path());
    return files;
  }

  mutable testing::RecordingAppHandle app_;
  fs::path host_dir_;
  std::unique_ptr<testing::DownloadHost> host_;
};

// Nine events: begin and end of four phases, then the final one. Tests take parts of the list by
// position, the first three up to "init 0" and from the fifth on at "migrate 0", so inserting an
// event means adjusting those offsets.
const std::vector<std::string> tail_events = {
    "gbrain 0 Installing GBrain", "gbrain 100 GBrain installed", "init 0 Initializing GBrain",
    "init 100 GBrain initialized", "migrate 0 Applying migrations", "migrate 100 Migrations applied",
    "config 0 Saving API keys and config", "config 100 Config saved", "done 100 Local GBrain ready"};

// The start differs from home to home while the rest is common. with_tail({}) is the plain common
// list, for a home whose Bun already works.
std::vector<std::string> with_tail(std::vector<std::string> first) {
  first.insert(first.end(), tail_events.begin(), tail_events.end());
  return first;
}

// The runs of a first install in their order. The version query comes last because its answer goes
// into the closing message.
const std::vector<std::string> install_gbrain_calls = {
    "init --pglite --no-embedding",
    "apply-migrations --yes",
    R"(config set emotional_weight.high_tags ["prioritaet","wichtig","entscheidung","deadline","dringend"])",
    "config set spend.posture tokenmax",
    "config set search.reranker.enabled false",
    "--version"};

struct HomeCase {
  const char* name;
  Home home;
  std::vector<std::string> events;
  const char* installer;  // the stand-in that installed the package
  std::vector<std::string> downloads;
  bool legacy;  // GBrain then runs on the legacy Bun
};

class PerHome : public Install, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(PerHome, InstallsWhatIsMissing) {
  const auto& c = GetParam();
  prepare(c.home);
  const auto result = install_local_brain(app_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Lokales GBrain eingerichtet (0.9.0)");
  EXPECT_EQ(events(), c.events);
  EXPECT_EQ(gbrain_calls(), install_gbrain_calls);

  // The proxy reaches the package install and the initialisation, nothing else of GBrain.
  std::vector<nlohmann::json> installs;
  // The installer program also runs for other purposes, npm for its prefix and Bun for its
  // version, so only runs that begin with "install" count.
  for (const auto& run : runs(c.installer)) {
    if (run["argv"][0] == "install") installs.push_back(run);
  }
  ASSERT_EQ(installs.size(), 1U);
  EXPECT_EQ(installs[0]["argv"].back(), build::gbrain_package);
  EXPECT_TRUE(proxied(installs[0]));
  // Compares two truth values: GBrain must have the proxy exactly when it is initialised. A proxy
  // that leaks into another run fails as much as one that is missing.
  for (const auto& run : runs("gbrain")) EXPECT_EQ(proxied(run), run["argv"][0] == "init") << run.dump();

  std::vector<std::string> downloaded;
  for (const auto& request : host_->requests()) downloaded.push_back(request["path"]);
  EXPECT_EQ(downloaded, c.downloads);
  std::vector<std::string> transfers;
  // Each download is expected as one curl with the proxy and one unzip without it, in that order.
  // Two downloads would give four lines; none of the homes here needs more than one.
  for (std::size_t i = 0; i < c.downloads.size(); ++i) {
    transfers.insert(transfers.end(), {"curl http://proxy.test:3128", "unzip direct"});
  }
  EXPECT_EQ(lines_of(root_ / "transfers.log"), transfers);
  EXPECT_TRUE(temp_files().empty()) << "the zips are deleted";
  EXPECT_EQ(fs::is_regular_file(legacy_bun_path()), c.legacy);
  EXPECT_EQ(fs::status(gbrain_config_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto stored = stored_settings();
  EXPECT_EQ(stored["schema_version"], 8);
  // The stored profile must hold the same URL that the status reports, so both places name the
  // same command. The check below ties the legacy path in that URL to the row's expectation.
  EXPECT_EQ(stored["gbrain_profiles"][0]["url"], local_brain_status().stdio_url);
  EXPECT_EQ(stored["gbrain_profiles"][0]["url"].get<std::string>().find(legacy_bun_path().string()) !=
                std::string::npos,
            c.legacy);
}

// Crashing Bun and Node alone lead to the same steps: the older Bun release is fetched and npm
// installs the package. Their progress starts at 50, not at 0. Only a home with neither program
// downloads the current Bun.
INSTANTIATE_TEST_SUITE_P(
    Cases, PerHome,
    ::testing::Values(
        HomeCase{"neither_bun_nor_node", Home::none,
                 with_tail({"bun 0 Installing Bun runtime", "bun 100 Bun runtime installed"}), "bun", {bun_zip}, false},
        HomeCase{"bun", Home::bun, with_tail({}), "bun", {}, false},
        HomeCase{"crashing_bun", Home::bun_crashed,
                 with_tail({"bun 50 Installing legacy Bun runtime (AVX2-free)", "bun 100 Legacy Bun runtime installed"}),
                 "npm", {legacy_zip}, true},
        HomeCase{"node_only", Home::node,
                 with_tail({"bun 50 Installing legacy Bun runtime (AVX2-free)", "bun 100 Legacy Bun runtime installed"}),
                 "npm", {legacy_zip}, true}),
    case_name<HomeCase>);

TEST_F(Install, SecondInstallOnAReadyHomeOnlyMigratesAndConfigures) {
  prepare(Home::bun);
  // The first install reports to a handle of its own, so app_ holds just the second run's events.
  // That run skips package and initialisation and begins with the migrations.
  testing::RecordingAppHandle first;
  ASSERT_TRUE(install_local_brain(first));
  using Text = std::expected<std::string, std::string>;
  EXPECT_EQ(install_local_brain(app_), Text("Lokales GBrain eingerichtet (0.9.0)"));
  EXPECT_EQ(events(), std::vector<std::string>(tail_events.begin() + 4, tail_events.end()));
}

TEST_F(Install, CommandAnswersFromTheWorkerAndReportsToEveryWindow) {
  prepare(Home::bun);
  testing::CommandHarness harness;
  EXPECT_EQ(harness.call("install_local_brain"), core::ipc::Answer("Lokales GBrain eingerichtet (0.9.0)"));
  const auto sent = harness.app.events();
  // Asserted before back() is used, which is undefined on an empty list. The count equals the
  // common events because a home with a working Bun has no Bun phase.
  ASSERT_EQ(sent.size(), tail_events.size());
  EXPECT_EQ(sent.back().target, "");
  EXPECT_EQ(sent.back().payload, nlohmann::json({{"phase", "done"}, {"pct", 100}, {"note", "Local GBrain ready"}}));
}

// Compare with the Bun home, whose second install skips the package. Here npm is run again each
// time, while the legacy Bun is found in its place and fetched once for both installs.
TEST_F(Install, NodeHomeInstallsWithNpmEveryTimeButDownloadsTheLegacyBunOnce) {
  prepare(Home::node);
  ASSERT_TRUE(install_local_brain(app_));
  ASSERT_TRUE(install_local_brain(app_));
  std::size_t npm_installs = 0;
  for (const auto& run : runs("npm")) {
    if (run["argv"][0] == "install") ++npm_installs;
  }
  EXPECT_EQ(npm_installs, 2U);
  EXPECT_EQ(host_->gets(legacy_zip).size(), 1U);
}

TEST_F(Install, TamperedLegacyBunIsNeitherKeptNorUnpacked) {
  prepare(Home::node);
  host_->set_rules({{legacy_zip, "tampered"}});
  const auto result = install_local_brain(app_);
  ASSERT_FALSE(result);
  // Only the expected checksum is compared. The one received depends on the altered bytes, so the
  // text is checked up to the point where it begins.
  const std::string expected_start =
      "Legacy-Bun-Checksumme stimmt nicht: erwartet 6085a95a1479f2fcb2df9c7d6a706d0e7b66dfcc708121125652a2317cbc89b5, erhalten ";
  EXPECT_EQ(result.error().substr(0, expected_start.size()), expected_start);
  EXPECT_NE(result.error().find("Download wurde verworfen, das Archiv wurde geloescht und das Binary wird nicht ausgefuehrt."),
            std::string::npos);
  EXPECT_TRUE(temp_files().empty());
  // is_empty throws for a path that does not exist, so this also requires that the folder has been
  // created. The only event is the one at 50, since the phase never finished.
  EXPECT_TRUE(fs::is_empty(legacy_bun_install_dir())) << "nothing unpacked";
  EXPECT_EQ(events(), std::vector<std::string>{"bun 50 Installing legacy Bun runtime (AVX2-free)"});
}

TEST_F(Install, TheExitHookEndsTheBunDownloadAndRemovesItsZip) {
  prepare(Home::none);
  host_->set_rules({{bun_zip, "slow=256"}});
  auto state = make_shared_state();
  // The installer blocks until its download is over, so it needs a thread of its own. A future
  // from std::async waits in its destructor, which means that even a failed ASSERT below does not
  // leave the installer running past the test.
  auto install = std::async(std::launch::async, [this] { return install_local_brain(app_); });
  const auto curl = testing::child_named("curl");
  ASSERT_TRUE(curl);
  ASSERT_EQ(temp_files().size(), 1U) << "the zip being written";

  // Called while the slow download is in progress. By the time it returns, curl must be gone and
  // the zip deleted; the installer then sees a failed download and ends with its usual error text.
  lib::on_exit({app_, *state});
  EXPECT_FALSE(testing::alive(*curl));
  EXPECT_TRUE(temp_files().empty()) << "a part of a zip is no use to anyone";
  const auto result = install.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Bun herunterladen fehlgeschlagen")) << result.error();
  EXPECT_FALSE(fs::exists(bun_path()));
}

// Quitting while a downloaded zip is unpacked, for longer than the exit waits for anything: the
// exit ends the unpacking, takes the zip and the folder being written with it, and the install
// ends as failed.
class QuitWhileUnpacking : public Install, public ::testing::WithParamInterface<std::pair<Home, const char*>> {};

TEST_P(QuitWhileUnpacking, TheExitHookRemovesTheZip) {
  const auto [kind, unpack_label] = GetParam();
  prepare(kind);
  // Two files act as signals between test and script: the first says that unpacking has begun and
  // where, the second lets the script go on.
  const auto started = root_ / "unzip-started";
  const auto go_on = root_ / "unzip-go-on";
  // It opens the zip and writes into the folder of the program first, as unzip does; the folder
  // it writes into and its pid tell the test where it is.
  write_script("unzip", "exec 3<\"$2\"; /bin/mkdir -p \"$4/bun-darwin-aarch64\"; : > \"$4/bun-darwin-aarch64/bun\"; "
                        "echo \"$4/bun-darwin-aarch64\" $$ > '" + started.string() + "'; while [ ! -e '" +
                            go_on.string() + "' ]; do /bin/sleep 0.05; done; exec /usr/bin/unzip \"$@\"");
  auto state = make_shared_state();
  auto install = std::async(std::launch::async, [this] { return install_local_brain(app_); });
  // The script writes folder and process id in one line. Waiting for the line's end avoids reading
  // a half-written line.
  const auto unpacking = [&] { return testing::read_file(started).ends_with('\n'); };
  // Looks up to 6000 times at intervals of 10 ms, so it gives up after about a minute.
  for (int i = 0; i < 6000 && !unpacking(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool is_unpacking = unpacking();
  const auto zips = temp_files().size();
  if (is_unpacking) lib::on_exit({app_, *state});
  // From here on results are only collected. An ASSERT before the go-on file is written could
  // leave the script waiting and the installer's future blocked on it, so the test would hang
  // instead of failing.
  const auto left = temp_files();
  std::istringstream seen(testing::read_file(started));
  fs::path folder;
  pid_t pid = 0;
  seen >> folder >> pid;
  // The id stays 0 when nothing could be read, and 0 is no process to ask about.
  const bool outlived = pid > 0 && testing::alive(pid);
  std::ofstream(go_on).put('\n');
  ASSERT_TRUE(is_unpacking) << "the zip is never unpacked";
  EXPECT_EQ(zips, 1U) << "the zip being unpacked";
  EXPECT_TRUE(left.empty()) << "nothing of the install stays in the temporary folder";
  EXPECT_FALSE(outlived) << "the unpacking ends with the application";
  EXPECT_FALSE(fs::exists(folder)) << folder;
  const auto result = install.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(unpack_label)) << result.error();
  EXPECT_TRUE(temp_files().empty());
}

// Both Bun releases take this way, each with its own label at the start of the error. The
// instances are named by the home, since a pair has no name member for case_name.
INSTANTIATE_TEST_SUITE_P(Releases, QuitWhileUnpacking,
                         ::testing::Values(std::pair{Home::none, "Bun-Installation"},
                                           std::pair{Home::node, "Legacy-Bun entpacken"}),
                         [](const auto& instance) {
                           return instance.param.first == Home::none ? "bun" : "legacy_bun";
                         });

// The event list must stop after "init 0": a phase that fails reports its start but never its end.
// The error carries the label of the step and GBrain's own text.
TEST_F(Install, FailingStepEndsTheInstallWithoutIts100) {
  prepare(Home::bun);
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", "init=fail");
  using Text = std::expected<std::string, std::string>;
  const Text failed = std::unexpected(std::string("GBrain-Initialisierung fehlgeschlagen: gbrain: init --pglite failed: simulated fault"));
  EXPECT_EQ(install_local_brain(app_), failed);
  EXPECT_EQ(events(), std::vector<std::string>(tail_events.begin(), tail_events.begin() + 3));
}

TEST_F(Install, KeysGoIntoAnObjectConfigAndOptionsStillRunForAnArray) {
  prepare(Home::bun);
  ASSERT_TRUE(install_local_brain(app_));
  // The profile's id equals default_profile, and its key is the one expected in GBrain's config.
  // Both keys are padded with blanks to show the trimming. The second install must add them
  // without replacing what GBrain wrote.
  settings({{"embedding_provider", "openai"},
            {"embedding_api_key", " sk-emb "},
            {"default_profile", "p1"},
            {"llm_profiles", {{{"id", "p1"}, {"name", "P"}, {"anthropic_api_key", " sk-ant "}}}}});
  ASSERT_TRUE(install_local_brain(app_));
  EXPECT_EQ(config()["openai_api_key"], "sk-emb");
  EXPECT_EQ(config()["anthropic_api_key"], "sk-ant");
  EXPECT_EQ(config()["engine"], "pglite") << "GBrain's own members stay";

  // An array has no place for members, so the file must stay as it is, byte for byte. It still
  // counts as a config: the five runs contain no initialisation, and the options are set all the
  // same.
  write_config("[1,2]");
  fs::remove(root_ / "tools.log");
  ASSERT_TRUE(install_local_brain(app_));
  EXPECT_EQ(testing::read_file(gbrain_config_path()), "[1,2]");
  EXPECT_EQ(gbrain_calls().size(), 5U) << "migrations, three options and --version";
}

TEST_F(Install, EmbeddingModelFromTheSettingsInitialisesGbrain) {
  // Local embeddings send GBrain to the embedding server's port, which must not be another's.
  PARLOOM_CLAIM_MODEL_PORTS(8766);
  // With an embedding model chosen, the initialisation names model and dimension where it would
  // otherwise say --no-embedding. The run is also given the base URL of the local embedding
  // server.
  prepare(Home::bun);
  settings({{"embedding_provider", "local"}});
  ASSERT_TRUE(install_local_brain(app_));
  EXPECT_EQ(gbrain_calls().front(), "init --pglite --embedding-model openai:bge-m3 --embedding-dimensions 1024");
  EXPECT_EQ(runs("gbrain").front()["env"]["OPENAI_BASE_URL"], "http://127.0.0.1:8766/v1");
}

// GBrain's own runs that send pages to the embedding server start only while no other program
// (the test's own listener) holds its port: the install's initialisation and the switch of the
// embedding model are refused with the port named, and GBrain is sent nothing.
TEST_F(Install, GbrainRunsToAnEmbeddingPortAnotherProgramHoldsAreRefused) {
  PARLOOM_CLAIM_MODEL_PORTS(8766);
  prepare(Home::bun);
  settings({{"embedding_provider", "local"}});
  const parloom::testing::LocalServer other(8766);
  // If the listener had not got the port, the installs below would go through and the refusals
  // would fail for a misleading reason.
  ASSERT_TRUE(other.listening());
  const std::expected<std::string, std::string> refused =
      std::unexpected(std::string("Port 8766 ist von einem anderen Programm belegt"));
  EXPECT_EQ(install_local_brain(app_), refused);
  EXPECT_TRUE(std::ranges::none_of(gbrain_calls(), [](const std::string& call) { return call.starts_with("init"); }));
  // Makes the home look initialised. Otherwise the switch would already refuse for lack of a
  // config and never reach the check of the port.
  write_config(large);
  const auto calls = gbrain_calls();
  EXPECT_EQ(set_embedding_model(), refused);
  EXPECT_EQ(gbrain_calls(), calls) << "nothing more ran";
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(Install, SaveMadeDuringTheInstallSurvives) {
  prepare(Home::bun);
  // Slowing the migrations holds the install between its initialisation and its settings step,
  // which leaves time for another save.
  env_.set("PARLOOM_STANDIN_GBRAIN_FAULT", "apply-migrations=slow");
  env_.set("PARLOOM_STANDIN_GBRAIN_DELAY", "1");
  auto install = std::async(std::launch::async, [this] { return install_local_brain(app_); });
  while (gbrain_calls().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The second logged GBrain run means the install is past its beginning. If it later wrote back
  // settings loaded at the start, this language would be lost; both it and the profile URL must be
  // in the file at the end.
  ASSERT_TRUE(settings::update([](settings::Settings& s) { s.language = "en"; }));
  ASSERT_TRUE(install.get());
  EXPECT_EQ(stored_settings()["language"], "en");
  EXPECT_EQ(stored_settings()["gbrain_profiles"][0]["url"], "stdio:" + local_gbrain_path().string() + " serve");
}

TEST_F(Install, TheUrlIsProbedBeforeTheSettingsWriterLockIsTaken) {
  prepare(Home::bun);
  ASSERT_TRUE(install_local_brain(app_));  // a complete settings file, which no load has to write
  // Another writer holds the lock until the test lets it go.
  std::promise<void> holding;
  std::promise<void> release;
  // Taken before the thread starts, because get_future may be called only once per promise and the
  // thread uses the result by reference.
  auto held = release.get_future();
  auto holder = std::async(std::launch::async, [&] {
    return settings::update([&](settings::Settings&) {
      holding.set_value();
      held.wait();
    });
  });
  // Waits until the other writer is inside its update and so holds the lock. Starting the install
  // earlier could let it pass the settings step first, and the test would prove nothing.
  holding.get_future().wait();
  const std::size_t before = runs("bun").size();
  auto install = std::async(std::launch::async, [this] { return install_local_brain(app_); });
  // Bun's "--version" twice: the runtime at the start, and the URL just before the settings step.
  bool probed = false;
  // Up to 1500 rounds of 20 ms, about 30 seconds. If the URL were probed only under the lock, just
  // one new Bun run would appear and the loop would run out.
  for (int i = 0; i < 1500 && !probed; ++i) {
    std::this_thread::sleep_for(20ms);
    probed = runs("bun").size() >= before + 2;
  }
  // Released before any check. A failed ASSERT with the lock still held would leave both threads
  // waiting, and the futures' destructors with them.
  release.set_value();
  ASSERT_TRUE(holder.get());
  ASSERT_TRUE(install.get());
  EXPECT_TRUE(probed) << "the URL's probe waited for the writer lock";
}

TEST_F(Install, UnwritableSettingsStillInstallButSayWhy) {
  prepare(Home::bun);
  const auto data = home_ / "Library/Application Support/de.halvard.parloom";
  // Only the parent folder is created, and a plain file takes the name of the data folder. Nothing
  // can then be written below it, whatever rights the user has.
  fs::create_directories(data.parent_path());
  std::ofstream(data) << "a file where the data folder belongs";
  const auto result = install_local_brain(app_);
  ASSERT_TRUE(result) << result.error();
  const std::string start = "Lokales GBrain eingerichtet (0.9.0) -- Achtung: Einstellungen konnten nicht gespeichert werden (";
  EXPECT_EQ(result->substr(0, start.size()), start);
  EXPECT_TRUE(result->ends_with("). Der naechste Speicherversuch repariert es.")) << *result;
  // The unsaved settings change the closing message only: the last phase is still reported and the
  // install counts as a success.
  EXPECT_EQ(events().back(), "done 100 Local GBrain ready");
}

TEST_F(Install, UpdateComparesTheVersions) {
  prepare(Home::bun);
  ASSERT_TRUE(install_local_brain(app_));
  fs::remove(root_ / "tools.log");
  using Text = std::expected<std::string, std::string>;
  EXPECT_EQ(update_local_brain(), Text("GBrain ist aktuell (0.9.0)"));
  // The version is asked before and after, and comparing the two decides between "aktuell" and
  // "aktualisiert". The package install in between does not show here, as it is logged under Bun.
  EXPECT_EQ(gbrain_calls(), (std::vector<std::string>{"--version", "apply-migrations --yes", "--version"}));
  // Bun needs the proxy only while it fetches the package. Its other runs, such as version
  // queries, must not have it.
  for (const auto& run : runs("bun")) EXPECT_EQ(proxied(run), run["argv"][0] == "install") << run.dump();
  env_.set("PARLOOM_STANDIN_GBRAIN_NEXT_VERSION", "1.0.0");
  EXPECT_EQ(update_local_brain(), Text("GBrain aktualisiert: 0.9.0 -> 1.0.0"));
  env_.set("PARLOOM_STANDIN_BUN_INSTALL", "fail");
  EXPECT_EQ(update_local_brain(),
            Text(std::unexpected(std::string(
                "GBrain-Update fehlgeschlagen: error: GitHub repository \"" + std::string(build::gbrain_package) +
                "\" could not be cloned"))));
}

}  // namespace
}  // namespace parloom::onboarding
