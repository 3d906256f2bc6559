/*
 * Tests the diagnostics report from its parts up to the exported file. Settings pass through
 * redact, which blanks secret members and collects their values; mask_line then takes such values
 * as well as fixed markers to clean log lines. The fixture gives the report a temporary home, set
 * environment variables and constant facts, so that its text can be compared exactly. The export
 * test goes through export_diagnostics instead, which finds the OS version itself.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrations/diagnostics.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::read_file;

constexpr const char* log_path = "Library/Logs/ferryDock.log";

// Replaces each occurrence from left to right and resumes behind the inserted text, so a `to` that
// contains `from` is not replaced again. `from` must not be empty: an empty string is found at
// every position and the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("FERRYDOCK_PYTHON", "/Applications/Parloom.app/Contents/Resources/python/bin/python3");
    env_.set("FERRYDOCK_SCRIPT", "/Applications/Parloom.app/Contents/Resources/engine/ferry_dock.py");
  }
  Facts facts() const {
    Facts f;
    f.os_version = "14.5";
    f.environment.quick_action_installed = true;
    f.environment.pdftotext = true;
    f.environment.brew = true;
    f.brain.bun = true;
    f.brain.gbrain = true;
    f.brain.version = "0.9.1";
    return f;
  }
  // The temporary home has a path of its own, so it is turned into $HOME before the text is
  // compared with fixed expectations.
  std::string report() const { return replaced(report_text(app_, facts()), home_.path().string(), "$HOME"); }

  parloom::testing::TempHome home_;
  parloom::testing::ScopedEnv env_;
  parloom::testing::RecordingAppHandle app_;
};

TEST_F(Diagnostics, ReportOfAFixtureHomeMatchesTheGoldenFile) {
  parloom::testing::write_settings(
      home_, {{"mcp_http_token", "tok-0123456789"},
              {"mcp_http_token_label", ""},
              {"digest_webhook_url", "https://hooks.example/T000/secret-path"},
              {"gbrain_profiles",
               json::array({{{"id", "p1"}, {"name", "Team"}, {"url", "https://brain.example"},
                             {"token", "gb-secret-token"}, {"oauth_client_secret_ref", "vault:client"}}})},
              {"default_gbrain", "p1"}});
  // The filler makes the log larger than 2 KB, so its size differs from the 0 KB shown when there
  // is no log.
  std::string log = std::string(2048, 'x') + "\n";
  log += "push started token=abc123&kb=team\n";
  log += "POST /v1 Authorization: Bearer eyJhbGciOi.sk-later token=zzz\n";
  // No marker such as token= stands before this token, so only its value, known from
  // mcp_http_token in the settings above, can give it away.
  log += "remote said: bad credentials for tok-0123456789 (twice: tok-0123456789)\n";
  // The bytes ff and fe occur in no valid UTF-8, so the report is also built from a log that is
  // not clean text.
  log += "plain line \xff\xfe ok\n";
  home_.write(log_path, log);
  const std::string golden_path = PARLOOM_SOURCE_DIR "/tests/fixtures/diagnostics/report.txt";
  const std::string actual = report();
  // With the variable set, the golden file is rewritten first and the comparison below then passes
  // whatever the report says, so the new file has to be read before it is kept. The temporary
  // stream closes at the end of this statement, before read_file opens the file.
  if (std::getenv("PARLOOM_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << actual;
  EXPECT_EQ(actual, read_file(golden_path));
}

TEST_F(Diagnostics, WithoutALogTheReportSaysSoAndShowsZeroKilobytes) {
  const std::string text = report();
  EXPECT_NE(text.find("  Log:            $HOME/Library/Logs/ferryDock.log (0 KB)\n"), std::string::npos);
  // The heading is 41 characters long and so is the line of dashes under it.
  EXPECT_TRUE(text.ends_with("Log (letzte 300 Zeilen, Secrets maskiert)\n" + std::string(41, '-') +
                             "\n‹kein Log vorhanden›\n"))
      << text;
}

TEST_F(Diagnostics, OnlyTheLast300LogLinesAreIncluded) {
  for (const int count : {10, 1000}) {
    SCOPED_TRACE(count);
    std::string log;
    for (int i = 1; i <= count; ++i) log += "line " + std::to_string(i) + "\n";
    home_.write(log_path, log);
    const std::string text = report();
    // Skips the 41 dashes and their line feed, 42 characters in all. The search takes the first
    // run that long, so a section before the log must not have an underline of 41 dashes or more.
    const std::string part = text.substr(text.find(std::string(41, '-')) + 42);
    // For 1000 lines the first one kept is 1000 - 299 = 701, and 701 to 1000 are 300 lines; 10
    // lines are kept whole.
    const int first = count <= 300 ? 1 : count - 299;
    std::string expected;
    for (int i = first; i <= count; ++i) expected += "line " + std::to_string(i) + "\n";
    // The report adds a line feed of its own after the one that ends the log.
    EXPECT_EQ(part, expected + "\n");
  }
}

// Secret names match in any case and at any depth, as API_KEY and Token show. A string with
// content becomes the placeholder and its old value goes to `removed`; an empty string, a null or
// a whole object becomes an empty string and adds nothing, so "kept?" is not collected either.
TEST(DiagnosticsRedaction, SecretMembersAreReplacedWherePresent) {
  json value = {{"mcp_http_token", "t0k"},
                {"mcp_http_token_label", ""},
                {"auto_push_seconds", 30},
                {"digest_webhook_url", "https://hooks.example/x"},
                {"ai_endpoints", json::array({{{"name", "A"}, {"api_key", "sk-1"}, {"model", "m"}},
                                              {{"name", "B"}, {"API_KEY", ""}}})},
                {"profiles", json::array({{{"oauth_client_secret_ref", "vault:x"}, {"Token", nullptr}}})},
                {"keychain", json::object({{"inner", "kept?"}})}};
  std::vector<std::string> removed;
  redact(value, &removed);
  const json expected = {{"mcp_http_token", "‹gesetzt, entfernt›"},
                         {"mcp_http_token_label", ""},
                         {"auto_push_seconds", 30},
                         {"digest_webhook_url", "‹gesetzt, entfernt›"},
                         {"ai_endpoints", json::array({{{"name", "A"}, {"api_key", "‹gesetzt, entfernt›"}, {"model", "m"}},
                                                       {{"name", "B"}, {"API_KEY", ""}}})},
                         {"profiles", json::array({{{"oauth_client_secret_ref", "‹gesetzt, entfernt›"}, {"Token", ""}}})},
                         {"keychain", ""}};
  EXPECT_EQ(value, expected);
  // Sorted because the check is about which values were collected, not in which order.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"https://hooks.example/x", "sk-1", "t0k", "vault:x"}));
}

// A marker itself stays and everything behind it on the line goes, even harmless text such as
// &x=1. Secrets known by value are cut out alone and leave the text around them. In abcdXYZ1efgh
// one secret covers characters 0 to 7 and another 4 to 11; replacing them one after the other
// would leave efgh or abcd readable, so the joint stretch 0 to 11 becomes one placeholder.
TEST(DiagnosticsMasking, EachMarkerCutsTheRestOfItsLine) {
  // In the order the redaction finds them: by member name, so a secret that holds another may
  // come after it.
  const std::vector<std::string> secrets = {"hunter2", "https://hooks.example/x", "https://hooks.example/x/team",
                                            "abcdXYZ1", "XYZ1efgh", "aXa"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing to hide here", "nothing to hide here"},
      {"key=sk-abc123 rest", "key=sk-‹entfernt›"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer ‹entfernt›"},
      {"clone with ghp_XYZ done", "clone with ghp_‹entfernt›"},
      {"GET /?token=abc&x=1", "GET /?token=‹entfernt›"},
      // The earlier marker has already cut the later one away.
      {"Bearer abc token=def", "Bearer ‹entfernt›"},
      {"bearer lower case stays", "bearer lower case stays"},
      {"password hunter2 and hunter2 again", "password ‹entfernt› and ‹entfernt› again"},
      {"posted to https://hooks.example/x ok", "posted to ‹entfernt› ok"},
      {"posted to https://hooks.example/x/team ok", "posted to ‹entfernt› ok"},
      // Secrets that overlap without one holding the other are masked as one stretch.
      {"abcdXYZ1efgh", "‹entfernt›"},
      {"id XYZ1efgh then abcdXYZ1.", "id ‹entfernt› then ‹entfernt›."},
      // A secret's occurrences that overlap each other.
      {"aXaXa!", "‹entfernt›!"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(mask_line(line, secrets), expected) << line;
}

TEST_F(Diagnostics, OsVersionComesFromSwVersOrIsUnknown) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"14.5", "14.5"}, {"  15.0.1  ", "15.0.1"}, {"empty", "unbekannt"}, {"fail", "unbekannt"}};
  for (const auto& [value, expected] : cases) {
    env_.set("PARLOOM_STANDIN_SW_VERS", value);
    EXPECT_EQ(os_version(), expected) << value;
  }
  env_.set("PARLOOM_TOOLS_DIR", (home_.path() / "no-tools").string());
  EXPECT_EQ(os_version(), "unbekannt");
}

TEST_F(Diagnostics, ExportWritesTheReportOrFailsLeavingNothing) {
  env_.set("PARLOOM_STANDIN_SW_VERS", "14.5");
  const fs::path target = home_.path() / "Parloom-Diagnose.txt";
  const auto written = export_diagnostics(app_, target.string());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, target.string());
  const std::string text = read_file(target);
  EXPECT_TRUE(text.starts_with("Parloom Diagnose\n==================\n\nApp\n")) << text;
  EXPECT_NE(text.find("  OS-Version:     14.5\n"), std::string::npos);

  // The parent folder does not exist, and the export must report the system's error without
  // creating it.
  const fs::path folder = home_.path() / "missing";
  const auto failed = export_diagnostics(app_, (folder / "report.txt").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Schreiben fehlgeschlagen: No such file or directory");
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace parloom::diagnostics
