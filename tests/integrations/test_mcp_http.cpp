#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "integrations/mcp_http.h"
#include "support/local_server.h"
#include "support/loopback_socket.h"
#include "support/model_ports.h"
#include "support/own_embed_server.h"
#include "support/processes.h"
#include "support/recording_app_handle.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::mcp_http {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parloom::testing::alive;
using namespace std::chrono_literals;

// Begins from the defaults so that a row names just the values that decide the address and the
// token. An address left out is empty.
settings::Settings with(const std::string& mode, bool auth, const std::string& token,
                        const std::string& address = "") {
  settings::Settings s = settings::Settings::defaults();
  s.mcp_http_bind_mode = mode;
  s.mcp_http_auth_enabled = auth;
  s.mcp_http_token = token;
  s.mcp_http_bind_address = address;
  return s;
}

TEST(ResolveHost, ModesProtectionAndAddresses) {
  const std::string protect = "Netzwerkfreigabe erfordert aktiven Token-Schutz -- Server bleibt auf 127.0.0.1.";
  // A plain string converts to the success value of std::expected, so an error row has to be
  // wrapped in std::unexpected to be told apart from an address.
  const auto message = [](std::string text) { return std::expected<std::string, std::string>(std::unexpected(text)); };
  const std::vector<std::tuple<settings::Settings, std::expected<std::string, std::string>>> cases = {
      {with("all", true, "t"), "0.0.0.0"},
      {with("all", false, "t"), message(protect)},
      {with("all", true, "  "), message(protect)},
      {with("custom", false, "t", "10.0.0.5"), message(protect)},
      {with("custom", true, "t", "  "), message("Keine IP-Adresse eingetragen -- Server bleibt auf 127.0.0.1.")},
      {with("custom", true, "t", " 10.0.0.5 \t"), "10.0.0.5"},
      {with("custom", true, "t", "::1"),
       message("IPv6-Adresse „::1“ wird nicht unterstuetzt (nur IPv4) -- Server bleibt auf 127.0.0.1.")},
      {with("custom", true, "t", " wohnzimmer "), message("Ungueltige IP-Adresse „wohnzimmer“ -- Server bleibt auf 127.0.0.1.")},
      {with("custom", true, "t", "010.0.0.5"), message("Ungueltige IP-Adresse „010.0.0.5“ -- Server bleibt auf 127.0.0.1.")},
      {with("localhost", true, "t"), "127.0.0.1"},
      {with("All", true, "t"), "127.0.0.1"},
      {with("", false, ""), "127.0.0.1"},
  };
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(resolve_host(values), expected) << values.mcp_http_bind_mode << " / " << values.mcp_http_bind_address;
  }
}

TEST(TokenEnv, OnlyAProtectedServerGetsTheToken) {
  // Without protection both names are still answered, with empty values, even though a token is
  // stored. Leaving the pairs out would let a value from the parent's environment through to the
  // server.
  const core::EnvPairs cleared{{"PARLOOM_MCP_HTTP_TOKEN", ""}, {"PARLOOM_MCP_HTTP_TOKEN_LABEL", ""}};
  EXPECT_EQ(token_env(with("localhost", false, "stored")), cleared);
  settings::Settings on = with("localhost", true, " geheim ");
  on.mcp_http_token_label = "  ";
  EXPECT_EQ(token_env(on), (core::EnvPairs{{"PARLOOM_MCP_HTTP_TOKEN", "geheim"}, {"PARLOOM_MCP_HTTP_TOKEN_LABEL", ""}}));
  on.mcp_http_token_label = " Claude ";
  EXPECT_EQ(token_env(on)[1].second, "Claude");
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The long patience costs time just when a test is about to fail.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The process leads a process group of its own.
bool own_group(pid_t pid) {
  // A group carries the pid of its leader, so the two numbers being equal is the test. A process
  // whose entry cannot be read counts as no leader.
  const auto stat = parloom::testing::proc_stat(pid);
  return stat && stat->group == pid;
}

// A file that does not exist yet gives an empty list, so callers can poll the size. Calling at(0)
// before a pid has been noted would throw.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

class Server : public ::testing::Test {
 protected:
  // The parent's environment gets a token on purpose, so that a server started without protection
  // would show it if it leaked through.
  void SetUp() override {
    env_.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
    env_.set("PARLOOM_STANDIN_TOOL_LOG", (home_.path() / "tools.jsonl").string());
    env_.set("MCP_FIXTURE_PIDS", (home_.path() / "pids").string());
    env_.set("MCP_FIXTURE_CHILDREN", (home_.path() / "children").string());
    env_.set("PARLOOM_MCP_HTTP_TOKEN", "from-the-parent");
    settings({});
  }
  // Runs after each test, also when the test has stopped the server itself or never got one
  // started, so stop has to accept a record without a child.
  void TearDown() override { stop(*record_); }

  // Fills in what a test leaves out: the current schema and this fixture's port. A port the test
  // names is kept, even 0. The method shares its name with the settings namespace, which works
  // because a name in front of :: is not looked up among functions.
  void settings(json values) {
    values["schema_version"] = settings::current_schema;
    if (!values.contains("mcp_http_port")) values["mcp_http_port"] = port_;
    parloom::testing::write_settings(home_, values);
  }
  void use_fixture() {
    env_.set("FERRYDOCK_PYTHON", "/bin/sh");
    env_.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/tests/fixtures/mcp_server.sh");
  }
  void use_engine() {
    env_.set("FERRYDOCK_PYTHON", "python3");
    env_.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
    env_.set("FERRYDOCK_CALL_LOG", (home_.path() / "calls.jsonl").string());
    env_.set("FERRYDOCK_STORE_DIR", (home_.path() / "brains").string());
  }
  // Returns a copy made under the lock, because the watcher may replace the text while a test is
  // polling.
  std::optional<std::string> last_error() {
    std::lock_guard lock(record_->error_mutex);
    return record_->last_error;
  }
  // The address of this machine in its network is passed in as a fixed value, so the URL of a
  // server bound to all interfaces can be predicted.
  Status status() {
    return mcp_http_status(*record_, [] { return std::optional<std::string>("192.168.1.20"); });
  }

  // Members are destroyed in reverse order: the record goes first and the home last, so the folder
  // outlives the variables that point into it.
  parloom::testing::TempHome home_;
  parloom::testing::ScopedEnv env_;
  parloom::testing::RecordingAppHandle app_;
  std::uint16_t port_ = testing::free_loopback_port();
  std::shared_ptr<McpHttp> record_ = std::make_shared<McpHttp>();
};

TEST_F(Server, EngineStartedWithItsAddressAndTokenOnlyWhenProtected) {
  use_engine();
  spawn_if_enabled(app_, record_);
  auto calls = parloom::testing::wait_for_json_lines(home_.path() / "calls.jsonl", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], (json{"--mcp-serve-http", "--host", "127.0.0.1", "--port", std::to_string(port_)}));
  EXPECT_FALSE(calls[0]["env"].contains("PARLOOM_MCP_HTTP_TOKEN")) << "not even the parent's";
  EXPECT_FALSE(calls[0]["env"].contains("PARLOOM_MCP_HTTP_TOKEN_LABEL"));
  EXPECT_TRUE(status().running);
  EXPECT_EQ(parloom::testing::wait_for_json_lines(home_.path() / "tools.jsonl", 1).at(0),
            (json{{"tool", "pkill"}, {"argv", {"-f", "ferry_dock.py --mcp-serve-http"}}}));

  // The second start comes without a stop in between, so spawn_if_enabled itself has to replace
  // the running server with one that follows the new settings.
  settings({{"mcp_http_auth_enabled", true}, {"mcp_http_token", " tok "}, {"mcp_http_token_label", "Claude"},
            {"mcp_http_bind_mode", "all"}});
  spawn_if_enabled(app_, record_);
  calls = parloom::testing::wait_for_json_lines(home_.path() / "calls.jsonl", 2);
  ASSERT_EQ(calls.size(), 2u);
  // Index 2 is the value behind --host, as in the first call's full list above.
  EXPECT_EQ(calls[1]["argv"][2], "0.0.0.0");
  EXPECT_TRUE(calls[1]["env"]["PARLOOM_MCP_HTTP_TOKEN"].get<std::string>().starts_with("masked:"));
  EXPECT_EQ(calls[1]["env"]["PARLOOM_MCP_HTTP_TOKEN_LABEL"], "Claude");
  const Status protected_status = status();
  EXPECT_EQ(protected_status.url, "http://192.168.1.20:" + std::to_string(port_) + "/mcp");
  EXPECT_EQ(to_json(protected_status).dump(),
            R"({"enabled":true,"running":true,"url":"http://192.168.1.20:)" + std::to_string(port_) +
                R"(/mcp","port":)" + std::to_string(port_) + R"(,"protected":true,"bind_mode":"all","bind_error":null})");
}

TEST_F(Server, LastStderrLineAndTheWholeGroupStopped) {
  use_fixture();
  spawn_if_enabled(app_, record_);
  // Each line on stderr replaces the one before, so the wait is for the second line to arrive.
  EXPECT_TRUE(eventually([&] { return last_error() == "zweite Zeile"; })) << last_error().value_or("none");
  ASSERT_TRUE(eventually([&] { return pids_in(home_.path() / "children").size() == 1; }));
  const pid_t server = pids_in(home_.path() / "pids").at(0);
  const pid_t grandchild = pids_in(home_.path() / "children").at(0);
  stop(*record_);
  // The server is this process's own child and must be gone when stop returns. The grandchild is
  // not, so its end may show a little later and is polled for.
  EXPECT_FALSE(alive(server));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "the grandchild shares the group";
  EXPECT_EQ(last_error(), "zweite Zeile") << "a stop keeps the last error";
  // The lock ends with the test body, before TearDown calls stop on the same record.
  std::lock_guard lock(record_->watcher_mutex);
  EXPECT_FALSE(record_->watcher) << "joined";
}

TEST_F(Server, TheStderrPipeKeptForTheWatcherIsClosedOnExec) {
  use_fixture();
  const std::set<int> before = parloom::testing::inheritable_descriptors();
  spawn_if_enabled(app_, record_);
  // Seeing the line proves that the pipe is open at this moment; comparing earlier could pass
  // simply because there was no pipe yet.
  ASSERT_TRUE(eventually([&] { return last_error() == "zweite Zeile"; })) << "the watcher reads the pipe";
  EXPECT_EQ(parloom::testing::inheritable_descriptors(), before) << "a later child would get the server's stderr";
}

TEST_F(Server, AGrandchildOutsideTheGroupHoldsTheStopFiveSecondsAtMost) {
  use_fixture();
  env_.set("MCP_FIXTURE_ESCAPE", "1");
  spawn_if_enabled(app_, record_);
  ASSERT_TRUE(eventually([&] { return pids_in(home_.path() / "children").size() == 1; }));
  const pid_t escaped = pids_in(home_.path() / "children").at(0);
  // Its pid is noted before it has left the group.
  ASSERT_TRUE(eventually([&] { return own_group(escaped); }));
  const auto started = std::chrono::steady_clock::now();
  stop(*record_);
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(escaped, SIGKILL);
  // The lower bound shows that the stop really waited for the escaped process, with 100 ms of
  // slack under five seconds; the upper bound shows that it gave up. The process was killed by
  // hand just above because the group's signal does not reach it.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  std::lock_guard lock(record_->watcher_mutex);
  EXPECT_FALSE(record_->watcher) << "let go";
}

TEST_F(Server, AServerThatEndsStaysAsNotRunningWithItsLastLine) {
  use_fixture();
  env_.set("MCP_FIXTURE_EXIT", "1");
  // Port 0 passes through the helper unchanged and is shown as 8765 below, both as the port and in
  // the URL.
  settings({{"mcp_http_port", 0}});
  spawn_if_enabled(app_, record_);
  EXPECT_TRUE(eventually([&] { return last_error() == "Port belegt"; }));
  // The last line can be read before the process has ended, so the end is waited for separately.
  EXPECT_TRUE(eventually([&] { return !status().running; }));
  const Status ended = status();
  EXPECT_EQ(ended.bind_error, "Port belegt");
  EXPECT_EQ(ended.port, 8765);
  EXPECT_EQ(ended.url, "http://127.0.0.1:8765/mcp");
}

// The server was sent to our embedding server. While our server holds the port it runs on; once
// another program holds it, the server is ended within a few seconds as a failure of its own: not
// running, its error line the port-taken text, and a restart is refused. With our server back, a
// restart goes through.
TEST_F(Server, AServerSentToOurEmbeddingServerEndsOnceAnotherProgramHoldsItsPort) {
  PARLOOM_CLAIM_MODEL_PORTS({8766});
  use_fixture();
  settings({{"embedding_provider", "local"}});
  parloom::testing::OwnEmbedServer ours;
  ASSERT_EQ(ours.start(), "");
  spawn_if_enabled(app_, record_);
  ASSERT_TRUE(status().running);
  // There is no event to wait for when nothing should happen, so the test gives the watch three
  // seconds in which it could wrongly end the server.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(status().running) << "nothing changes while our server holds the port";

  ours.stop();
  const std::string taken = "Port 8766 ist von einem anderen Programm belegt";
  {
    // The other program can listen only after our server has let go of 8766, and the block ends it
    // before ours starts again.
    const parloom::testing::LocalServer other(8766);
    ASSERT_TRUE(other.listening());
    EXPECT_TRUE(eventually([&] { return !status().running; }, 10s));
    EXPECT_EQ(status().bind_error, taken);
    spawn_if_enabled(app_, record_);
    EXPECT_FALSE(status().running);
    // A refused start puts its own prefix before the text, while a server ended during its run
    // shows the text alone.
    EXPECT_EQ(status().bind_error, "MCP-HTTP-Server nicht startbar: " + taken);
    EXPECT_TRUE(other.requests().empty());
  }
  ASSERT_EQ(ours.start(), "");
  spawn_if_enabled(app_, record_);
  EXPECT_TRUE(status().running);
  EXPECT_NE(status().bind_error, taken);
}

TEST_F(Server, StartFailureBindMessageAndSwitchingOff) {
  env_.set("FERRYDOCK_PYTHON", (home_.path() / "no-python").string());
  settings({{"mcp_http_bind_mode", "custom"}, {"mcp_http_bind_address", "10.0.0.5"}});
  spawn_if_enabled(app_, record_);
  // Custom mode without protection also has a bind message to report, but the failed start is what
  // remains as the last error.
  EXPECT_EQ(last_error(), "MCP-HTTP-Server nicht startbar: No such file or directory");
  EXPECT_FALSE(status().running);

  use_fixture();
  spawn_if_enabled(app_, record_);
  EXPECT_EQ(status().url, "http://127.0.0.1:" + std::to_string(port_) + "/mcp");
  EXPECT_TRUE(eventually([&] { return last_error() == "zweite Zeile"; }))
      << "the bind message is set at the start, then the server's lines follow";

  settings({{"mcp_http_enabled", false}});
  spawn_if_enabled(app_, record_);
  const Status off = status();
  EXPECT_FALSE(off.running);
  EXPECT_FALSE(off.enabled);
  // Switching off clears the error as well, although the server had left a line behind.
  EXPECT_EQ(off.bind_error, std::nullopt);
  std::lock_guard lock(record_->child_mutex);
  EXPECT_FALSE(record_->child);
}

TEST_F(Server, ConcurrentRestartsLeaveOneServerAndNoneAfterExit) {
  use_fixture();
  // Children that already exist are noted first, so the count below covers just what the restarts
  // left.
  const auto others = parloom::testing::own_children();
  std::vector<std::thread> restarts;
  for (int i = 0; i < 16; ++i) restarts.emplace_back([&] { spawn_if_enabled(app_, record_); });
  for (auto& t : restarts) t.join();
  // A server stopped before it ran its first line never noted its pid; the children this process
  // has left count the servers also while one is still starting.
  EXPECT_EQ(parloom::testing::new_children(others).size(), 1u) << "the servers stopped were reaped";
  const auto running = [&] {
    std::size_t count = 0;
    for (const pid_t pid : pids_in(home_.path() / "pids")) count += alive(pid) ? 1u : 0u;
    return count;
  };
  // The one remaining server may not have noted its pid yet, so the count is allowed to rise to
  // one.
  EXPECT_TRUE(eventually([&] { return running() == 1; }));

  stop_for_exit(*record_);
  EXPECT_EQ(running(), 0u);
  // Comparing the count of spawned processes also catches one that was started and ended again at
  // once, which the empty child alone would not show.
  const auto spawned = core::spawned_processes();
  spawn_if_enabled(app_, record_);
  EXPECT_EQ(core::spawned_processes(), spawned) << "nothing starts once the application ends";
  std::lock_guard lock(record_->child_mutex);
  EXPECT_FALSE(record_->child);
}

}  // namespace
}  // namespace parloom::mcp_http
