#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/tool_paths.h"
#include "onboarding.h"
#include "pipeline.h"
#include "support/commands.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"

namespace parloom::onboarding {
namespace {

namespace fs = std::filesystem;
using parloom::testing::ScopedEnv;
using namespace std::chrono_literals;
using Runtime = LocalBrainRuntime;
using parloom::testing::ScopedEnv;

const fs::path stand_ins = fs::path(PARLOOM_SOURCE_DIR) / "stand-ins/bin";

const std::string avx2 =
    "Bun stuerzt auf dieser CPU ab (kein AVX2). Fallback: aeltere Bun-Version (Pre-bun-1.2 ohne "
    "AVX2-Pflicht) oder Node-Laufzeit nutzen.";
// Begins with its own separator so that it can be appended to any crash reason, as in "Bun-Aufruf
// fehlgeschlagen: boom" followed by this text.
const std::string no_node = " -- Node ist nicht installiert, Fallback nicht verfuegbar";

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Table rows are named in test names and failure messages by their `name`.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}
// The constraint limits this printer to table rows whose name is a C string. Without it the
// template could also be chosen for types that have no such member, and its body would not compile
// for them.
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
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and root_
    // can be taken from that string only after the call.
    std::string pattern = (fs::temp_directory_path() / "parloom-onboarding-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    path_dir_ = root_ / "path";
    fs::create_directories(home_);
    fs::create_directories(path_dir_);
    fs::create_directories(root_ / "tools");
    // These three settings work as a set. The built PATH is made from the tool folder,
    // HOME/.local/bin and the inherited PATH, so leaving one of them at the machine's value would
    // let real tools into the results.
    env_.set("HOME", home_.string());
    env_.set("PATH", path_dir_.string());
    env_.set(core::tools_dir_variable, (root_ / "tools").string());
    for (const char* name : {"PARLOOM_STANDIN_BUN",
                             "PARLOOM_STANDIN_BUN_STDOUT", "PARLOOM_STANDIN_BUN_STDERR",
                             "PARLOOM_STANDIN_NPM_PREFIX", "PARLOOM_STANDIN_NPM_LOG"}) {
      env_.unset(name);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  static void link_stand_in(const std::string& name, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(stand_ins / name, at);
  }
  // Place::absent matches neither branch and does nothing, which lets table rows pass their place
  // here without a check of their own.
  void put(const std::string& name, Place where) const {
    if (where == Place::on_path) link_stand_in(name, path_dir_ / name);
    if (where == Place::in_local_bin) link_stand_in(name, home_ / ".local/bin" / name);
  }
  void install_bun() const { link_stand_in("bun", home_ / ".bun/bin/bun"); }
  // The legacy Bun has a folder of its own under .parloom, so a test can have it while the normal
  // Bun in .bun/bin is absent.
  void install_legacy_bun() const {
    link_stand_in("bun", home_ / ".parloom/bun-legacy/bin/bun");
  }

  // Scripts land in the folder that the fixture set as tool folder, so a script called "pdftotext"
  // is found like an installed tool. A second call with the same name overwrites the first script.
  fs::path write_script(const std::string& name, const std::string& body) const {
    const auto path = root_ / "tools" / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // complete on disk, with no writer holding it open, before it is made executable and run.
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
  std::string out;
  std::string err;
  Place node;
  std::chrono::milliseconds limit;
  Runtime runtime;
  std::string reason;
};

class Probe : public Onboarding, public ::testing::WithParamInterface<ProbeCase> {};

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
  // Comparing the names instead of the enum values makes a failure print "bun_crashed" or "node"
  // rather than raw bytes.
  EXPECT_EQ(to_string(probe.runtime), to_string(c.runtime));
  EXPECT_EQ(probe.reason, c.reason);
}

const std::string long_stderr = repeat("äb", 125);  // 250 characters, 375 bytes

// The rows show how a reason is chosen. A known marker gives the AVX2 text; otherwise trimmed
// stderr is quoted, and blank stderr leaves "Bun-Version unbekannt". "not implemented" counts in
// stderr but not in stdout, while "illegal instruction" counts in both. The cut is in characters:
// 250 become 200, which is 300 bytes of "äb", whereas a cut at 200 bytes would leave about 133
// characters. A missing Node adds its suffix to a crash but leaves the reason empty when there is
// no Bun at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probe,
    ::testing::Values(
        ProbeCase{"bun_answers", "ok", "", "", Place::absent, short_run_limit, Runtime::bun, ""},
        ProbeCase{"illegal_instruction_in_stderr_any_case", "sigill", "",
                  "Bun v1.2.0\nIlLeGaL InStRuCtIoN at 0x1f\n", Place::on_path, short_run_limit,
                  Runtime::bun_crashed, avx2},
        ProbeCase{"sigill_in_stderr", "fail", "", "received SigIll", Place::on_path,
                  short_run_limit, Runtime::bun_crashed, avx2},
        ProbeCase{"bun_crashes_in_stderr", "fail", "", "panic: Bun Crashes here", Place::on_path,
                  short_run_limit, Runtime::bun_crashed, avx2},
        ProbeCase{"not_implemented_in_stderr", "fail", "", "NOT IMPLEMENTED", Place::on_path,
                  short_run_limit, Runtime::bun_crashed, avx2},
        ProbeCase{"not_implemented_only_in_stdout_is_no_marker", "fail", "not implemented", "",
                  Place::on_path, short_run_limit, Runtime::bun_crashed, "Bun-Version unbekannt"},
        ProbeCase{"illegal_instruction_in_stdout", "fail", "Illegal Instruction", "",
                  Place::on_path, short_run_limit, Runtime::bun_crashed, avx2},
        ProbeCase{"long_stderr_trimmed_and_cut_to_200_characters", "fail", "",
                  "\n  " + long_stderr + " \n", Place::on_path, short_run_limit,
                  Runtime::bun_crashed, "Bun-Aufruf fehlgeschlagen: " + repeat("äb", 100)},
        ProbeCase{"invalid_bytes_in_stderr_replaced", "fail", "", "bad \xff byte", Place::on_path,
                  short_run_limit, Runtime::bun_crashed,
                  "Bun-Aufruf fehlgeschlagen: bad \xEF\xBF\xBD byte"},
        ProbeCase{"signal_without_output", "sigill", "", "", Place::on_path, short_run_limit,
                  Runtime::bun_crashed, "Bun-Version unbekannt"},
        ProbeCase{"failure_without_node", "fail", "", "boom", Place::absent, short_run_limit,
                  Runtime::bun_crashed, "Bun-Aufruf fehlgeschlagen: boom" + no_node},
        ProbeCase{"crash_without_node", "sigill", "", "illegal instruction", Place::absent,
                  short_run_limit, Runtime::bun_crashed, avx2 + no_node},
        ProbeCase{"silent_hang_is_a_failed_run", "hang", "", "", Place::absent, 300ms,
                  Runtime::bun_crashed, "Bun-Version unbekannt" + no_node},
        ProbeCase{"hang_keeps_the_output_it_left", "hang", "", "Illegal instruction",
                  Place::on_path, 1000ms, Runtime::bun_crashed, avx2},
        ProbeCase{"no_bun_node_on_path", nullptr, "", "", Place::on_path, short_run_limit,
                  Runtime::node, ""},
        ProbeCase{"no_bun_node_in_home_local_bin", nullptr, "", "", Place::in_local_bin,
                  short_run_limit, Runtime::node, ""},
        ProbeCase{"neither_bun_nor_node", nullptr, "", "", Place::absent, short_run_limit,
                  Runtime::none, ""}),
    case_name<ProbeCase>);

TEST_F(Onboarding, BunFolderInsteadOfProgramIsNotRun) {
  // The path exists but is a folder. The result must equal that of a machine without Bun, not that
  // of a Bun that fails to start, so the reason stays empty.
  fs::create_directories(home_ / ".bun/bin/bun");
  const auto probe = detect_local_brain_runtime();
  EXPECT_EQ(probe.runtime, Runtime::none);
  EXPECT_EQ(probe.reason, "");
}

TEST_F(Onboarding, BunThatCannotStartNamesTheSystemError) {
  const auto bun = home_ / ".bun/bin/bun";
  fs::create_directories(bun.parent_path());
  fs::copy_file(stand_ins / "bun", bun);
  fs::permissions(bun, fs::perms::owner_read | fs::perms::owner_write);

  const auto probe = detect_local_brain_runtime();
  EXPECT_EQ(probe.runtime, Runtime::bun_crashed);
  const std::string prefix = "Bun liess sich nicht starten (";
  const std::string suffix = ")" + no_node;
  // The exact system text is left open and just its frame is checked. The strict comparison proves
  // that some text stands between prefix and suffix, and it keeps the subtraction in the second
  // substr from wrapping below zero.
  ASSERT_GT(probe.reason.size(), prefix.size() + suffix.size()) << probe.reason;
  EXPECT_EQ(probe.reason.substr(0, prefix.size()), prefix);
  EXPECT_EQ(probe.reason.substr(probe.reason.size() - suffix.size()), suffix);
  EXPECT_EQ(probe.reason.find(bun.string()), std::string::npos) << "only the system's text";
}

// Both probes run in one process, so a result remembered from the first call would make the second
// one miss the new Bun.
TEST_F(Onboarding, ProbeSeesABunInstalledAfterAnEarlierProbe) {
  EXPECT_EQ(detect_local_brain_runtime().runtime, Runtime::none);
  install_bun();
  EXPECT_EQ(detect_local_brain_runtime().runtime, Runtime::bun);
}

TEST(RuntimeNames, AreTheLowerCaseJsonForms) {
  EXPECT_EQ(to_string(Runtime::bun), "bun");
  EXPECT_EQ(to_string(Runtime::bun_crashed), "bun_crashed");
  EXPECT_EQ(to_string(Runtime::node), "node");
  EXPECT_EQ(to_string(Runtime::none), "none");
}

// --- which ---

TEST_F(Onboarding, WhichPassesTheNameAloneToTheReplaceableWhich) {
  // The script's exit status is the answer. It succeeds for exactly one argument equal to "x y"; a
  // name split at the blank would arrive as two arguments and fail, and so would a call that adds
  // an option.
  env_.set(core::tools_dir_variable, write_script("which", R"([ "$#" = 1 ] && [ "$1" = "x y" ])")
                                         .parent_path()
                                         .string());
  EXPECT_TRUE(which("x y"));
  EXPECT_FALSE(which("other"));
}

TEST_F(Onboarding, WhichSearchesTheBuiltPath) {
  EXPECT_FALSE(which("node"));
  // HOME/.local/bin is not in the PATH that the fixture gives this process, so the second look-up
  // can succeed only when the built PATH is searched.
  put("node", Place::in_local_bin);
  EXPECT_TRUE(which("node"));
}

TEST_F(Onboarding, WhichThatHangsCountsAsNotFound) {
  // exec lets sleep take over the shell's process. Ending that process at the limit then ends the
  // sleep itself, instead of leaving a child behind for five minutes.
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
  std::expected<fs::path, std::string> expected;
};

class NpmEntry : public Onboarding, public ::testing::WithParamInterface<NpmCase> {};

// A missing npm is expressed by its place and a failing one by the prefix value, so both reach the
// same call by different routes.
TEST_P(NpmEntry, AsksNpmForItsGlobalPrefix) {
  const auto& c = GetParam();
  put("npm", c.npm);
  if (c.prefix != nullptr) env_.set("PARLOOM_STANDIN_NPM_PREFIX", c.prefix);

  const auto entry = gbrain_npm_entry_path(c.limit);
  // Both sides must agree on success before either is opened, because reading the value of a
  // failed std::expected, or the error of a successful one, is undefined. ASSERT leaves the test
  // here on a mismatch.
  ASSERT_EQ(entry.has_value(), c.expected.has_value())
      << (entry ? entry->string() : entry.error());
  if (entry) {
    EXPECT_EQ(*entry, *c.expected);
  } else {
    EXPECT_EQ(entry.error(), c.expected.error());
  }
}

// A failing, a missing and a hanging npm share this one error. A run that succeeds but prints a
// blank prefix is told apart by its own text.
const auto not_askable = std::unexpected(std::string("npm-Global-Prefix nicht erfragbar"));

// The prefix is trimmed and then joined with the fixed rest, so " \t/usr/local " becomes
// /usr/local/lib/node_modules/gbrain/src/cli.ts. These rows create no such file: the look-up names
// a path and leaves it to callers to test whether it exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, NpmEntry,
    ::testing::Values(
        NpmCase{"homebrew_prefix", Place::on_path, "/opt/homebrew", short_run_limit,
                fs::path("/opt/homebrew/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"prefix_trimmed", Place::on_path, " \t/usr/local ", short_run_limit,
                fs::path("/usr/local/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"npm_in_home_local_bin", Place::in_local_bin, "/opt/homebrew", short_run_limit,
                fs::path("/opt/homebrew/lib/node_modules/gbrain/src/cli.ts")},
        NpmCase{"npm_fails", Place::on_path, "fail", short_run_limit, not_askable},
        NpmCase{"npm_missing", Place::absent, "/opt/homebrew", short_run_limit, not_askable},
        NpmCase{"npm_hangs", Place::on_path, "hang", 300ms, not_askable},
        NpmCase{"blank_prefix", Place::on_path, "empty", short_run_limit,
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
  int npm_runs;
};

class StdioUrl : public Onboarding, public ::testing::WithParamInterface<UrlCase> {
 protected:
  // Rows are built before a test has its temporary home, whose name differs on each run, so they
  // carry "~" and it is replaced here. Each "~" is replaced, which the two-part commands need
  // because they can hold two.
  std::string with_home(const std::string& text) const {
    std::string out;
    for (char ch : text) out += ch == '~' ? home() : std::string(1, ch);
    return out;
  }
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
  // Puts a folder exactly where the legacy program would be, to show that the bare existence of
  // the path is not enough.
  if (c.legacy == Legacy::folder) fs::create_directories(legacy_bun_path());
  if (c.npm_prefix != nullptr) {
    put("npm", Place::on_path);
    env_.set("PARLOOM_STANDIN_NPM_PREFIX", c.npm_prefix);
    env_.set("PARLOOM_STANDIN_NPM_LOG", (root_ / "npm.log").string());
  }

  EXPECT_EQ(gbrain_serve_stdio_url(c.runtime, local_gbrain_path()), with_home(c.url));
  // The count matters as much as the URL: npm must not be started when the answer does not depend
  // on it, and no more than once when it does.
  EXPECT_EQ(npm_runs(), c.npm_runs);
}

const std::string one_part = "stdio:~/.bun/bin/gbrain serve";
const std::string legacy_with_gbrain =
    "stdio:~/.parloom/bun-legacy/bin/bun ~/.bun/bin/gbrain serve";
const std::string legacy_with_homebrew_entry =
    "stdio:~/.parloom/bun-legacy/bin/bun /opt/homebrew/lib/node_modules/gbrain/src/cli.ts serve";

// The two-part command needs a runtime of node or bun_crashed and a legacy Bun that is a file;
// every other combination gives the one-part command without asking npm. Once the legacy Bun is
// chosen, npm decides just the script: its global entry if the prefix can be read, else
// ~/.bun/bin/gbrain.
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

TEST_F(Onboarding, StdioUrlInsertsTheGivenPathUnquoted) {
  EXPECT_EQ(gbrain_serve_stdio_url(Runtime::bun, "/Users/a b/gbrain"),
            "stdio:/Users/a b/gbrain serve");
}

// --- GBrain command and whether GBrain is installed ---

TEST_F(Onboarding, GbrainCommandPerRuntime) {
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
  // Reduces a built command to its arguments or its error so that one comparison covers both. It
  // also checks in passing that the command carries no environment and no working directory, which
  // leaves those to the caller.
  const auto argv_of = [](Runtime runtime) -> Built {
    auto command = build_gbrain_command(runtime);
    if (!command) return std::unexpected(command.error());
    EXPECT_FALSE(command->environment);
    EXPECT_FALSE(command->working_directory);
    return command->argv;
  };

  // The command for Bun is built although the program is not there yet. Whether it can be run is
  // the separate question that gbrain_installed_for answers.
  EXPECT_EQ(argv_of(Runtime::bun), Built(Argv{local_gbrain_path().string()}));
  EXPECT_FALSE(gbrain_installed_for(Runtime::bun));
  install_bun();
  link_stand_in("gbrain", local_gbrain_path());
  EXPECT_TRUE(gbrain_installed_for(Runtime::bun));
  // With no runtime the installed check still looks at .bun/bin/gbrain and says yes, while
  // building a command fails. One answer can't stand in for the other.
  EXPECT_TRUE(gbrain_installed_for(Runtime::none));
  EXPECT_EQ(argv_of(Runtime::none),
            Built(std::unexpected(std::string(
                "Weder Bun noch Node verfuegbar -- lokales GBrain kann nicht gestartet werden. Bitte "
                "Bun oder Node installieren und das Onboarding erneut ausfuehren."))));

  // From here each step removes one obstacle and meets the next, which fixes the order of the
  // checks: npm's prefix, then the legacy Bun, then the entry script. With the prefix readable and
  // both files missing, the legacy Bun is the one reported.
  env_.set("PARLOOM_STANDIN_NPM_PREFIX", "fail");
  EXPECT_EQ(argv_of(Runtime::node), Built(std::unexpected(std::string("npm-Global-Prefix nicht erfragbar"))));
  env_.set("PARLOOM_STANDIN_NPM_PREFIX", prefix.string());
  EXPECT_EQ(argv_of(Runtime::node), Built(std::unexpected(legacy_missing)));
  install_legacy_bun();
  EXPECT_EQ(argv_of(Runtime::bun_crashed), Built(std::unexpected(entry_missing)));
  EXPECT_FALSE(gbrain_installed_for(Runtime::node)) << "a Bun install's command does not count";
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "// cli\n";
  EXPECT_EQ(argv_of(Runtime::node), Built(Argv{legacy_bun_path().string(), entry.string()}));
  EXPECT_TRUE(gbrain_installed_for(Runtime::bun_crashed));
}

// --- layout ---

TEST_F(Onboarding, LayoutIsJoinedOntoHomeAndRelativeWithoutIt) {
  // The table holds functions rather than paths, so each path is worked out again when called.
  // That is what lets the same rows be checked with HOME set and, further down, without it.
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
  // An unset HOME is not an error. The paths lose their base and become relative, such as
  // .bun/bin/bun, with no leading slash.
  env_.unset("HOME");
  for (const auto& [path_of, relative] : layout) {
    EXPECT_EQ(path_of(), fs::path(relative));
  }
  EXPECT_EQ(gbrain_serve_stdio_url(Runtime::none, local_gbrain_path()),
            "stdio:.bun/bin/gbrain serve");
}

// --- PATH for child tools ---

TEST_F(Onboarding, BuiltPathPutsToolFoldersBeforeTheInheritedPath) {
  // For home and path an empty optional means that the variable is unset, which differs from one
  // set to an empty string.
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> path;
    std::string expected;
  };
  // An unset and an empty PATH both fall back to the four system folders. Folders already in the
  // inherited PATH are not removed, so row four lists the two package managers' folders twice; the
  // first occurrence decides the search. Without HOME the local folder becomes the relative
  // .local/bin.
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
  // The fixture has set a tool folder, which would replace /opt/homebrew/bin and /usr/local/bin in
  // each result, so it has to go before the loop.
  env_.unset(core::tools_dir_variable);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
    c.path ? env_.set("PATH", *c.path) : env_.unset("PATH");
    EXPECT_EQ(pipeline::build_path_env(), c.expected);
  }
  // The tool folder of tests and of the Linux run stands in for the package managers' folders.
  env_.set(core::tools_dir_variable, "/repo/stand-ins/bin");
  env_.set("HOME", "/Users/a");
  env_.set("PATH", "/usr/bin");
  EXPECT_EQ(pipeline::build_path_env(), "/repo/stand-ins/bin:/Users/a/.local/bin:/usr/bin");
}

// --- PATH of GBrain runs and the step runner ---

TEST_F(Onboarding, GbrainPathHasTheBunFolderOnlyForBunRuntimes) {
  // Taken in the same environment as the calls below, so the results may differ from it just by
  // the added front part. The Bun folder precedes even the tool folder, and a crashed Bun keeps
  // it.
  const auto base = pipeline::build_path_env();
  const auto with_bun = home() + "/.bun/bin:" + base;
  EXPECT_EQ(extend_path_with_runtime(Runtime::bun), with_bun);
  EXPECT_EQ(extend_path_with_runtime(Runtime::bun_crashed), with_bun);
  EXPECT_EQ(extend_path_with_runtime(Runtime::node), base);
  EXPECT_EQ(extend_path_with_runtime(Runtime::none), base);
}

struct StepCase {
  const char* name;
  std::string body;  // shell script
  // Without a value the step is run with no time limit.
  std::optional<std::chrono::milliseconds> limit;
  std::expected<void, std::string> expected;
};

class Step : public Onboarding, public ::testing::WithParamInterface<StepCase> {};

TEST_P(Step, NamesTheLabelAndTheDetail) {
  const auto& c = GetParam();
  const auto script = write_script("step", c.body);
  const auto result = run_step({.argv = {script.string()}}, "Probe-Schritt", c.limit);
  // A default-constructed std::expected<void, ...> means success, so the row with {} expects no
  // error. Checking agreement first keeps the error comparison from reading an error that does not
  // exist.
  ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? "" : result.error());
  if (!result) EXPECT_EQ(result.error(), c.expected.error());
}

// 100 repeats of ten characters make 1000 characters but 1100 bytes, because "ö" takes two. A cut
// to 400 characters leaves 40 repeats, or 440 bytes, so a cut by bytes would show up in the
// comparison.
const std::string thousand = repeat("ö123456789", 100);

// The detail is trimmed stderr, or stdout if stderr is blank after trimming: " \n" in the third
// row counts as nothing printed. Output matters just on failure. The limit is reported in whole
// seconds, so 300 ms reads as 0 s.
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

TEST_F(Onboarding, StepThatCannotStartGivesLabelAndSystemText) {
  // The script never runs, so there is no output to quote. The message is the label, a colon and
  // the system's text, without the "fehlgeschlagen" that marks a step which ran and failed.
  const auto result = run_step({.argv = {(root_ / "missing").string()}}, "Probe-Schritt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Probe-Schritt: No such file or directory");
}

// --- environment check ---

TEST(BundledPython, IsFoundInAnyCaseAndSlashDirection) {
  struct Case {
    const char* path;
    bool bundled;
  };
  // Letter case and slash direction make no difference. Below a resources/python folder python3.12
  // counts as bundled, but without that folder just the plain ending python/bin/python3 does, so
  // the last row is false.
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

class Environment : public Onboarding {
 protected:
  // The base SetUp has to run first because it creates the tree and redirects the variables. The
  // interpreter is then fixed to one outside any bundle, so that python_bundled starts out false
  // whatever the calling shell has set.
  void SetUp() override {
    Onboarding::SetUp();
    env_.set("FERRYDOCK_PYTHON", "/usr/bin/python3");
  }
  // Each check gets a new app handle, so two checks in one test share nothing but the files and
  // variables that the test changes between them.
  EnvironmentCheck check() const {
    testing::RecordingAppHandle app;
    return check_environment(app);
  }
};

TEST_F(Environment, FindsOnlyWhatIsThere) {
  const auto bare = check();
  EXPECT_FALSE(bare.soffice);
  EXPECT_FALSE(bare.pdftotext);
  EXPECT_FALSE(bare.brew);
  EXPECT_FALSE(bare.claude);
  EXPECT_FALSE(bare.python_bundled);
  EXPECT_FALSE(bare.quick_action_installed);
  EXPECT_EQ(bare.local_brain_runtime, Runtime::none);
  EXPECT_EQ(bare.libreoffice_state, ComponentState::missing);
  EXPECT_EQ(bare.pdftotext_state, ComponentState::missing);

  // The tool folder is part of the built PATH, which the look-ups search.
  for (const char* tool : {"pdftotext", "brew"}) write_script(tool, "exit 0");
  put("node", Place::in_local_bin);
  // No such file is created. The path is judged by its text alone, which is enough for
  // python_bundled to turn true.
  env_.set("FERRYDOCK_PYTHON", "/Applications/Parloom.app/Contents/Resources/python/bin/python3");
  const auto found = check();
  EXPECT_TRUE(found.pdftotext);
  EXPECT_TRUE(found.brew);
  EXPECT_FALSE(found.claude);
  EXPECT_TRUE(found.python_bundled);
  EXPECT_EQ(found.local_brain_runtime, Runtime::node);
  EXPECT_EQ(found.pdftotext_state, ComponentState::available);
}

TEST_F(Environment, LibreOfficeInTheOwnApplicationsFolderNeedsNoSoffice) {
  // The app folder with its Contents is enough, and no soffice program is linked in. The soffice
  // flag thus means that LibreOffice was found, not that a command of that name is on the PATH.
  fs::create_directories(home_ / "Applications/LibreOffice.app/Contents");
  const auto found = check();
  EXPECT_TRUE(found.soffice);
  EXPECT_EQ(found.libreoffice_state, ComponentState::available);
}

TEST_F(Environment, CrashingBunGivesItsReason) {
  install_bun();
  env_.set("PARLOOM_STANDIN_BUN", "sigill");
  const auto found = check();
  EXPECT_EQ(found.local_brain_runtime, Runtime::bun_crashed);
  EXPECT_EQ(found.local_brain_runtime_reason, "Bun-Version unbekannt" + no_node);
}

// --- local GBrain status ---

class Status : public Onboarding {
 protected:
  void SetUp() override {
    Onboarding::SetUp();
    env_.set("PARLOOM_STANDIN_GBRAIN_LOG", (root_ / "gbrain.log").string());
    for (const char* name : {"PARLOOM_STANDIN_GBRAIN", "PARLOOM_STANDIN_GBRAIN_FAULT",
                             "PARLOOM_STANDIN_GBRAIN_PACKAGE", "PARLOOM_STANDIN_GBRAIN_VERSION"}) {
      env_.unset(name);
    }
  }
  bool gbrain_ran() const { return fs::exists(root_ / "gbrain.log"); }
};

TEST_F(Status, WithoutGbrainNoVersionAndNoGbrainRun) {
  install_bun();
  const auto status = local_brain_status();
  EXPECT_TRUE(status.bun);
  EXPECT_FALSE(status.gbrain);
  EXPECT_FALSE(status.initialized);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_EQ(status.runtime, Runtime::bun);
  // The URL is filled in even though GBrain is not installed: it names where the command would be
  // and can't serve as a sign of an installation.
  EXPECT_EQ(status.stdio_url, "stdio:" + home() + "/.bun/bin/gbrain serve");
  EXPECT_FALSE(gbrain_ran());
}

TEST_F(Status, BunInstallAnswersItsVersion) {
  install_bun();
  link_stand_in("gbrain", local_gbrain_path());
  env_.set("PARLOOM_STANDIN_GBRAIN_VERSION", "  1.4.2 ");
  fs::create_directories(home_ / ".gbrain");
  // The presence of the config file makes the status count as initialized; an empty JSON object is
  // enough.
  std::ofstream(home_ / ".gbrain/config.json") << "{}";
  const auto status = local_brain_status();
  EXPECT_TRUE(status.gbrain);
  EXPECT_TRUE(status.initialized);
  EXPECT_EQ(status.version, "1.4.2");

  // Just the version query fails now. A failure there costs the version but must not turn the
  // whole status into an error.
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
  // A legacy Bun is installed at this point, yet the flag stays false because it reports the
  // normal Bun in .bun/bin.
  EXPECT_FALSE(status.bun);
  EXPECT_TRUE(status.gbrain) << "no .bun/bin/gbrain, but installed for its runtime";
  EXPECT_EQ(status.version, "2.0.0");
  EXPECT_EQ(status.runtime, Runtime::node);
  EXPECT_EQ(status.stdio_url, "stdio:" + legacy_bun_path().string() + " " + entry.string() + " serve");
}

TEST_F(Status, CommandsAnswerTheRecordsInTheirKeyOrder) {
  env_.set("FERRYDOCK_PYTHON", "/usr/bin/python3");
  testing::CommandHarness harness;
  const auto env_answer = harness.call("check_environment");
  ASSERT_TRUE(env_answer) << env_answer.error();
  // The serialized text is compared, not the parsed objects, since object comparison could hide a
  // changed key order. A field added to the record or moved within it must be changed here as
  // well.
  EXPECT_EQ(env_answer->dump(),
            R"({"quick_action_installed":false,"quick_action_current":false,"python_bundled":false,)"
            R"("soffice":false,"pdftotext":false,"claude":false,"brew":false,"local_brain_runtime":"none",)"
            R"("local_brain_runtime_reason":"","libreoffice_state":"missing","pdftotext_state":"missing"})");
  const auto status = harness.call("local_brain_status");
  ASSERT_TRUE(status) << status.error();
  // A missing version appears as null and its key is kept, so readers find the same set of keys
  // with and without GBrain.
  EXPECT_EQ(status->dump(), R"({"bun":false,"gbrain":false,"initialized":false,"version":null,)"
                            R"("runtime":"none","stdio_url":"stdio:)" +
                                home() + R"(/.bun/bin/gbrain serve"})");
}

}  // namespace
}  // namespace parloom::onboarding
