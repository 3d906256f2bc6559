/*
 * Checks how privacy_status turns the stored settings and the state of the local model servers
 * into a report on three stages: extraction, search and synthesis. A test writes settings into a
 * temporary home, and privacy_status reads them there and asks about the servers through the
 * LocalServers it is given. That is either the program's own set, which sends health requests to a
 * fixture, or an idle set that reports nothing running. Further tests hold ports with foreign
 * listeners, follow a reranker choice through saving, and send the status commands through the
 * dispatcher.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/lib.h"
#include "app/state.h"
#include "core/json_text.h"
#include "core/thread_pool.h"
#include "settings/privacy.h"
#include "settings/settings.h"
#include "support/address_listener.h"
#include "support/health_fixture.h"
#include "support/local_server.h"
#include "support/model_ports.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace parloom::privacy {
namespace {

using parloom::testing::HealthFixture;
using parloom::testing::TempHome;
using settings::Settings;

// A complete settings record, so that loading it needs no defaults and probes nothing.
Settings stored_base() {
  Settings s;
  s.gbrain_profiles = {{.id = "gbrain-default", .name = "Lokales Brain", .url = "stdio:gbrain serve"}};
  s.llm_profiles = {settings::default_claude_profile()};
  return s;
}

// Writes the file directly instead of calling settings::save, which can change a record, so odd
// values such as " none " or a missing default profile reach the loader as given.
void store(const TempHome& home, const Settings& s) {
  home.write("Library/Application Support/de.halvard.parloom/settings.json", settings::file_text(s));
}

std::string text(const PrivacyStatus& status) { return core::to_json_text(core::codec::encode(status)); }

// One row: an edit to the base settings, the servers' health answers, and the status expected from
// both. Port 8766 is the embedding server, 8767 the reranker and 8768 the answering model.
struct Case {
  const char* name;
  std::function<void(Settings&)> edit;
  // HTTP status by port. A port left out, like one that answers 503, counts as not running.
  std::map<std::uint16_t, std::string> codes;
  std::string extraction;
  // "cloud" needs both embeddings and reranker to leave the machine. With one of them outside it
  // is "mixed", and having no reranker counts as local: openai embeddings alone give "mixed".
  std::string search_state;
  bool embed_running = false;
  bool rerank_running = false;
  std::string synthesis_state;
  bool synthesis_running = false;
  // True for the bundled provider only. With another provider the answering server is not asked,
  // so synthesis_running stays false even when port 8768 would answer 200.
  bool asks_answering_server = false;
};

TEST(PrivacyStatus, StagesFromTheStoredSettingsAndTheServersHealth) {
  const std::vector<Case> cases = {
      {"fresh settings", [](Settings&) {}, {{8766, "200"}, {8767, "503"}, {8768, "200"}},
       "claude", "local", true, false, "cloud", false, false},
      {"ollama embeddings with a ZeroEntropy reranker",
       [](Settings& s) { s.embedding_provider = "ollama"; s.reranker_provider = "zeroentropy"; },
       {}, "claude", "mixed", false, false, "cloud", false, false},
      {"openai embeddings without a reranker", [](Settings& s) { s.embedding_provider = "openai"; },
       {{8767, "200"}}, "claude", "mixed", false, true, "cloud", false, false},
      {"openai embeddings with a ZeroEntropy reranker",
       [](Settings& s) { s.embedding_provider = "openai"; s.reranker_provider = "zeroentropy"; },
       {}, "claude", "cloud", false, false, "cloud", false, false},
      {"providers compared trimmed", [](Settings& s) {
         // Blanks and tabs are ignored when a provider is compared, but the status repeats the
         // stored text unchanged.
         s.embedding_provider = " none "; s.reranker_provider = "\tlocal";
       }, {}, "claude", "local", false, false, "cloud", false, false},
      {"local synthesis on the loopback name in capitals", [](Settings& s) {
         // The host name is matched without regard to case. The state is local, yet running stays
         // false, because this endpoint is not the bundled server.
         s.synthesis_provider = "local"; s.synthesis_endpoint = "http://LOCALHOST:1234/v1";
       }, {{8768, "200"}}, "claude", "local", false, false, "local", false, false},
      {"local synthesis on another host", [](Settings& s) {
         // The provider name "local" is not enough: the host of the endpoint decides, and a remote
         // one makes the stage "cloud".
         s.synthesis_provider = "local"; s.synthesis_endpoint = "https://llm.example.net/v1";
       }, {}, "claude", "local", false, false, "cloud", false, false},
      {"bundled synthesis with its server down", [](Settings& s) { s.synthesis_provider = "bundled"; },
       {{8766, "200"}, {8767, "200"}}, "claude", "local", true, true, "local", false, true},
      {"bundled synthesis, stored with blanks, server up",
       [](Settings& s) { s.synthesis_provider = " bundled "; }, {{8768, "200"}},
       "claude", "local", false, false, "local", true, true},
      {"bundled in capitals is another provider", [](Settings& s) { s.synthesis_provider = "Bundled"; },
       {{8768, "200"}}, "claude", "local", false, false, "cloud", false, false},
      {"openai synthesis never asks the answering server",
       [](Settings& s) { s.synthesis_provider = "openai"; }, {{8768, "200"}},
       "claude", "local", false, false, "cloud", false, false},
      {"default profile with a blank provider", [](Settings& s) { s.llm_profiles[0].provider = "  "; },
       {}, "claude", "local", false, false, "cloud", false, false},
      {"default profile provider as stored", [](Settings& s) {
         // A provider with blanks around it is reported as it stands, while one made of blanks
         // alone falls back to "claude".
         s.llm_profiles = {{.id = "a", .provider = " azure "}, {.id = "b", .provider = "claude"}};
         s.default_profile = "a";
       }, {}, " azure ", "local", false, false, "cloud", false, false},
      {"default profile missing: the first one", [](Settings& s) {
         // The default names no existing profile, so the first in the list is used. With an empty
         // list the answer is "claude".
         s.llm_profiles = {{.id = "a", .provider = "azure"}};
         s.default_profile = "gone";
       }, {}, "azure", "local", false, false, "cloud", false, false},
      {"no profile at all", [](Settings& s) { s.llm_profiles.clear(); s.default_profile.clear(); },
       {}, "claude", "local", false, false, "cloud", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    HealthFixture servers(home, c.codes);
    Settings s = stored_base();
    c.edit(s);
    store(home, s);

    const PrivacyStatus status = privacy_status(lib::local_servers());
    EXPECT_EQ(status.extraction.default_provider, c.extraction);
    EXPECT_EQ(status.search.state, c.search_state);
    EXPECT_EQ(status.search.embedding_provider, s.embedding_provider) << "reported as stored";
    EXPECT_EQ(status.search.reranker_provider, s.reranker_provider) << "reported as stored";
    EXPECT_EQ(status.search.embed_running, c.embed_running);
    EXPECT_EQ(status.search.rerank_running, c.rerank_running);
    EXPECT_EQ(status.synthesis.state, c.synthesis_state);
    EXPECT_EQ(status.synthesis.provider, s.synthesis_provider) << "reported as stored";
    EXPECT_EQ(status.synthesis.running, c.synthesis_running);

    std::vector<std::vector<std::string>> expected;
    // The whole list is compared, so the order counts and an extra request fails the row. The
    // embedding and reranker servers are asked whatever the settings choose, after the answering
    // server if that is asked at all.
    if (c.asks_answering_server) expected.push_back(HealthFixture::health_request(8768));
    expected.push_back(HealthFixture::health_request(8766));
    expected.push_back(HealthFixture::health_request(8767));
    EXPECT_EQ(servers.requests(), expected);
  }
}

TEST(PrivacyStatus, KeysInTheirOrder) {
  // The empty ports_taken for search holds only while no other program sits on the real port 8766,
  // so the ports are claimed before anything is checked.
  PARLOOM_CLAIM_MODEL_PORTS();
  TempHome home;
  HealthFixture servers(home, {{8766, "200"}});
  Settings s = stored_base();
  s.embedding_provider = "local";
  s.synthesis_provider = "openai";
  store(home, s);
  // Compared as one text, since a parsed comparison would not notice a change in the order of the
  // keys.
  EXPECT_EQ(text(privacy_status(lib::local_servers())),
            R"({"extraction":{"default_provider":"claude"},)"
            R"("search":{"state":"local","embedding_provider":"local","reranker_provider":"",)"
            R"("embed_running":true,"rerank_running":false,"ports_taken":[]},)"
            R"("synthesis":{"state":"cloud","provider":"openai","running":false,"ports_taken":[]}})");
}

// Another program (the test's own listener) holds the port of a server of ours that the settings
// send a stage to: the status names the port for that stage, and nothing is asked of it.
TEST(PrivacyStatus, NamesThePortsOfOurServersThatAnotherProgramHolds) {
  PARLOOM_CLAIM_MODEL_PORTS();
  using Ports = std::vector<std::uint16_t>;
  // A foreign listener takes the given port. The two lists are the ports that each stage should
  // then name, both empty when the settings send nothing to our server there.
  struct Held {
    const char* what;
    std::function<void(Settings&)> choose;
    std::uint16_t port;
    Ports search;
    Ports synthesis;
  };
  const std::vector<Held> cases = {
      {"local embeddings", [](Settings& s) { s.embedding_provider = "local"; }, 8766, {8766}, {}},
      {"a local reranker", [](Settings& s) { s.reranker_provider = "local"; }, 8767, {8767}, {}},
      {"the bundled answering model", [](Settings& s) { s.synthesis_provider = "bundled"; }, 8768, {}, {8768}},
      {"a reranker address the user typed",
       [](Settings& s) {
         // The port is the same 8767 as in the local reranker row, but an address typed by the
         // user does not stand for our own server, so no port is named.
         s.reranker_provider = "local";
         s.reranker_url = "http://127.0.0.1:8767/v1";
       },
       8767, {}, {}},
      {"embeddings that go elsewhere", [](Settings& s) { s.embedding_provider = "openai"; }, 8766, {}, {}},
  };
  // These callbacks report nothing running without using the network, so a request seen by the
  // listener could only come from the port check itself.
  const LocalServers idle{.answering_running = [] { return false; }, .search = [] { return LocalSearchHealth{}; }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    Settings s = stored_base();
    c.choose(s);
    store(home, s);
    // Lives for one turn of the loop, so its port is free again before a later row needs it.
    const parloom::testing::LocalServer other(c.port);
    // Without a working listener the rows that expect empty lists would pass without testing
    // anything.
    ASSERT_TRUE(other.listening());
    const PrivacyStatus status = privacy_status(idle);
    EXPECT_EQ(status.search.ports_taken, c.search);
    EXPECT_EQ(status.synthesis.ports_taken, c.synthesis);
    EXPECT_TRUE(other.requests().empty());
  }
}

// Another program (the test's own listener) holds the embedding server's port on any address by
// which it takes the connections to 127.0.0.1: a run that the settings send there is refused with
// the port named, and the status names the port.
TEST(PrivacyStatus, APortHeldAtAnyAddressThatLoopbackReachesIsTaken) {
  PARLOOM_CLAIM_MODEL_PORTS();
  const LocalServers idle{.answering_running = [] { return false; }, .search = [] { return LocalSearchHealth{}; }};
  for (const auto& form : parloom::testing::loopback_reaching_forms) {
    SCOPED_TRACE(form.name);
    TempHome home;
    Settings s = stored_base();
    s.embedding_provider = "local";
    store(home, s);
    const parloom::testing::AddressListener other(form, 8766);
    ASSERT_EQ(other.why_not(), "");
    const auto env = settings::env_for_gbrain(settings::load(), "");
    // A successful result is turned into an empty text, so an environment that was not refused
    // fails the comparison too.
    EXPECT_EQ(env ? "" : env.error(), "Port 8766 ist von einem anderen Programm belegt");
    EXPECT_EQ(privacy_status(idle).search.ports_taken, std::vector<std::uint16_t>{8766});
  }
}

// A reranker assignment that names an endpoint of another service is saved as no reranker, so
// the search stays local and the endpoint's key goes nowhere.
TEST(PrivacyStatus, RerankerOnANonZeroEntropyEndpointIsSavedAsOff) {
  TempHome home;
  HealthFixture servers(home, {});
  Settings s = stored_base();
  // The reranker scope below refers to these endpoints by id, and the provider of the chosen
  // endpoint decides whether it may serve as reranker.
  s.ai_endpoints = {{.id = "oa", .provider = "openai", .api_key = "sk-openai"},
                    {.id = "ze", .provider = "zeroentropy", .api_key = "ze-key"}};
  s.scope_embeddings = {"local", ""};
  s.scope_reranker = {"oa", ""};
  // Saved through settings::save and not written by store, because saving is the step that turns
  // the scope choices into providers.
  ASSERT_TRUE(settings::save(s));
  auto status = privacy_status(lib::local_servers());
  EXPECT_EQ(status.search.reranker_provider, "");
  EXPECT_EQ(status.search.state, "local");

  // The counterpart: with the ZeroEntropy endpoint the choice is kept, and the local embeddings
  // plus an outside reranker give "mixed".
  s.scope_reranker = {"ze", ""};
  ASSERT_TRUE(settings::save(s));
  status = privacy_status(lib::local_servers());
  EXPECT_EQ(status.search.reranker_provider, "zeroentropy");
  EXPECT_EQ(status.search.state, "mixed");
}

// The answers come from a worker: while a health request hangs, the UI thread keeps answering.
TEST(PrivacyStatus, AHungHealthRequestLeavesTheUiThreadFree) {
  TempHome home;
  HealthFixture servers(home, {{8766, "hang"}, {8768, "hang"}});
  // One second is long enough for the checks right after dispatch to run while the health request
  // is still open.
  servers.set("HEALTH_HANG_SECONDS", "1");
  Settings s = stored_base();
  // With the bundled provider privacy_status also asks port 8768, so it meets a hanging server
  // there as well.
  s.synthesis_provider = "bundled";
  store(home, s);

  parloom::testing::RecordingAppHandle app;
  auto state = make_shared_state();
  core::ThreadPool pool{2};
  // Built from the app, the state and the pool, which are declared before it and so are destroyed
  // after it.
  core::ipc::Dispatcher dispatcher{lib::command_table(*state), {app, *state}, pool};

  for (const char* command : {"privacy_status", "local_search_status", "transcribe_status"}) {
    SCOPED_TRACE(command);
    std::optional<core::ipc::Answer> status;
    // dispatch returns before the answer exists. The callback fills a local variable of this loop
    // turn later, so the turn has to last until the reply has come.
    ASSERT_TRUE(dispatcher.dispatch({command, "{}", [&](const core::ipc::Answer& a) { status = a; }}));
    EXPECT_FALSE(status) << "answered on the UI thread";

    std::optional<core::ipc::Answer> other;
    // This command answers inside dispatch itself, so its reply must be there on the next line
    // although the status is still open.
    dispatcher.dispatch({"generate_mcp_http_token", "{}", [&](const core::ipc::Answer& a) { other = a; }});
    ASSERT_TRUE(other) << "an inline command waited behind the health request";
    EXPECT_FALSE(status);

    // The worker's reply reaches the callback through the UI queue, which this thread has to run
    // itself. 3000 waits of 10 ms limit the loop to about 30 seconds.
    for (int i = 0; i < 3000 && !status; ++i) {
      app.wait_for_ui_work(std::chrono::milliseconds(10));
      app.run_ui_queue();
    }
    ASSERT_TRUE(status && *status);
    // Searches the whole answer, so no flag in any of the three differently shaped replies may be
    // true.
    EXPECT_EQ(core::to_json_text(**status).find("true"), std::string::npos) << "a hung server is not running";
  }
}

}  // namespace
}  // namespace parloom::privacy
