/*
 * Checks how a report is shortened, wrapped as JSON and posted to a webhook by running curl. The
 * pure text functions are compared with exact strings; delivery runs first against a local server
 * with the real curl, then against a shell script in its place. Both delivery fixtures keep
 * temporary files inside a private home, so a test can see whether anything is left behind. An
 * expected value without an error means success, otherwise it carries the message for the user.
 */
#include <gtest/gtest.h>

#include "capture/webhook.h"
#include "core/json_text.h"
#include "support/loopback_socket.h"
#include "support/local_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::webhook {
namespace {

using parloom::testing::LocalServer;
using parloom::testing::read_file;

TEST(TruncateForWebhook, CountsCharactersNotBytes) {
  const std::string note = "…\n\n_Gekürzt — der vollständige Bericht liegt in Parloom._";
  std::string umlauts;
  // Each ü takes two bytes in UTF-8, so 3001 of them are 6002 bytes, and keeping 3000 characters
  // means cutting at byte 6000. A cut counted in bytes would keep only half the text.
  for (int i = 0; i < 3001; ++i) umlauts += "ü";
  // The note comes on top of the limit, so a shortened result is longer than max. Text of exactly
  // max characters stays as it is, which is why an empty text with max 0 gets no note.
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {std::string(3000, 'a'), 3000, std::string(3000, 'a')},
      {std::string(3001, 'a'), 3000, std::string(3000, 'a') + note},
      {umlauts, 3000, umlauts.substr(0, 6000) + note},
      {umlauts.substr(0, 6000), 3000, umlauts.substr(0, 6000)},
      {"", 0, ""},
      {"x", 0, note},
  };
  for (const auto& [text, max, expected] : cases) {
    EXPECT_EQ(truncate_for_webhook(text, max), expected) << text.size() << " bytes, max " << max;
  }
}

TEST(WebhookPayload, CardFormForWorkflowEndpoints) {
  EXPECT_EQ(core::to_json_text(payload("https://hooks.slack.com/services/T/B/x", "Hallo \"Welt\"")),
            R"({"text":"Hallo \"Welt\""})");
  // Surrounding whitespace and an explicit port must not hide the workflow host. The keys are
  // compared in alphabetical order, the order in which nlohmann::json stores them by default.
  EXPECT_EQ(core::to_json_text(payload(" \thttps://prod-27.westeurope.logic.azure.com:443/workflows/abc?sig=s \n", "Hi")),
            R"({"attachments":[{"content":{"body":[{"text":"Hi","type":"TextBlock","wrap":true}],)"
            R"("type":"AdaptiveCard","version":"1.4"},"contentType":"application/vnd.microsoft.card.adaptive"}],)"
            R"("type":"message"})");
  EXPECT_EQ(core::to_json_text(payload("https://example.com/LOGIC.AZURE.COM", "x")), R"({"text":"x"})")
      << "the test is case-sensitive";
  // Quotes and backslashes are escaped because the URL stands inside a quoted value of a curl
  // configuration file.
  EXPECT_EQ(curl_config("  https://h.example/a?b=\"c\\d\"\n"), "url = \"https://h.example/a?b=\\\"c\\\\d\\\"\"\n");
}

struct Delivery : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv env;
  LocalServer server;

  Delivery() {
    std::filesystem::create_directories(home.path() / "tmp");
    // Pointing TMPDIR into the home lets temp_dir_empty notice a leftover configuration file.
    env.set("TMPDIR", (home.path() / "tmp").string());
    env.unset("PARLOOM_TOOLS_DIR");
    parloom::testing::without_proxies(env);
  }

  bool temp_dir_empty() const { return std::filesystem::is_empty(home.path() / "tmp"); }
};

TEST_F(Delivery, StatusCodesDecide) {
  // Only the 2xx codes here succeed; a 301 is reported as an error and not followed.
  for (const auto& [status, expected] : std::vector<std::pair<int, std::expected<void, std::string>>>{
           {200, {}}, {204, {}}, {301, std::unexpected(std::string("HTTP 301"))},
           {404, std::unexpected(std::string("HTTP 404"))}, {500, std::unexpected(std::string("HTTP 500"))}}) {
    server.answer_with(status);
    EXPECT_EQ(deliver(server.url(), "Bericht"), expected) << status;
  }
  EXPECT_TRUE(temp_dir_empty()) << "the curl configuration with the URL is removed";
}

TEST_F(Delivery, TheBodyArrivesAsSentToTheTrimmedUrl) {
  const std::string text = "**Parloom Rückblick**\n\n\"Zitat\" & mehr";
  ASSERT_EQ(deliver("  " + server.url("/hook?key=geheim") + " \n", text), (std::expected<void, std::string>{}));
  const auto requests = server.requests();
  // Stops here if nothing arrived, since the checks below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].head.starts_with("POST /hook?key=geheim HTTP/1.1\r\n")) << requests[0].head;
  EXPECT_NE(requests[0].head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_EQ(requests[0].body, core::to_json_text(nlohmann::json{{"text", text}}));
}

TEST_F(Delivery, UnreachableHostGivesCurlsOwnLine) {
  const std::uint16_t closed = testing::free_loopback_port();
  const auto result = deliver("http://127.0.0.1:" + std::to_string(closed) + "/", "x");
  ASSERT_FALSE(result);
  // Exit code 7 is curl's failure to connect; its own message is passed on to the caller.
  EXPECT_TRUE(result.error().starts_with("curl: (7) ")) << result.error();
}

TEST_F(Delivery, AServerThatNeverAnswersTimesOut) {
  // Status 0 makes the server stay silent, so the test lasts until curl's time limit, given as -m
  // 20, ends the call with code 28.
  server.answer_with(0);
  const auto result = deliver(server.url(), "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("curl: (28) ")) << result.error();
  EXPECT_TRUE(temp_dir_empty());
}

// A curl whose every word is chosen by the test; it also tells where it found the URL.
struct FakeCurl : Delivery {
  std::filesystem::path tools = home.path() / "tools";

  // Can be called repeatedly in one test, each call replacing the previous script. It sets the
  // tools directory that the base fixture had unset, so deliver picks up this curl.
  void script(const std::string& body) {
    const auto path = home.write("tools/curl", "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    env.set("PARLOOM_TOOLS_DIR", tools.string());
  }
};

TEST_F(FakeCurl, OutcomesOfCurlItself) {
  // A failing curl with blank stderr gets the fixed German message. With exit code 0 the trimmed
  // stdout is taken as the status, so " 201\n" succeeds while "abc" and empty output are reported
  // after "HTTP ".
  const std::vector<std::pair<std::string, std::expected<void, std::string>>> cases = {
      {"exit 7", std::unexpected(std::string("Webhook nicht erreichbar"))},
      {"printf '  \\n' >&2; exit 6", std::unexpected(std::string("Webhook nicht erreichbar"))},
      {"printf 'abc'", std::unexpected(std::string("HTTP abc"))},
      {"exit 0", std::unexpected(std::string("HTTP "))},
      {"printf ' 201\\n'", {}},
  };
  for (const auto& [body, expected] : cases) {
    script(body);
    EXPECT_EQ(deliver("https://example.com/h", "x"), expected) << body;
  }
}

TEST_F(FakeCurl, TheUrlTravelsInAConfigurationFileNotInArgv) {
  // The script saves its arguments one per line, shifts until only the last one, the configuration
  // path, remains, and copies that file and stdin. The copy must be made while curl runs, because
  // deliver removes the file afterwards.
  script("printf '%s\\n' \"$@\" > \"$HOME/argv\"; while [ $# -gt 1 ]; do shift; done; cat \"$1\" > \"$HOME/config\";"
         " cat > \"$HOME/stdin\"; printf 200");
  ASSERT_TRUE(deliver(" https://example.com/hook/secret ", "Hallo"));
  const std::string argv = read_file(home.path() / "argv");
  const std::string fixed =
      "-sS\n-m\n20\n-o\n/dev/null\n-w\n%{http_code}\n-X\nPOST\n-H\nContent-Type: application/json\n"
      "--data-binary\n@-\n-K\n";
  ASSERT_TRUE(argv.starts_with(fixed)) << argv;
  // What follows the fixed arguments is the path; the final 1 drops the newline printf put after
  // it.
  const std::filesystem::path config = argv.substr(fixed.size(), argv.size() - fixed.size() - 1);
  EXPECT_EQ(config.parent_path(), home.path() / "tmp");
  EXPECT_TRUE(config.filename().string().starts_with("parloom-webhook-")) << config;
  // Command lines can be seen in process listings, so the URL with its key must not appear there.
  EXPECT_EQ(argv.find("secret"), std::string::npos);
  EXPECT_EQ(read_file(home.path() / "config"), "url = \"https://example.com/hook/secret\"\n");
  EXPECT_EQ(read_file(home.path() / "stdin"), R"({"text":"Hallo"})");
  EXPECT_TRUE(temp_dir_empty());
}

}  // namespace
}  // namespace parloom::webhook
