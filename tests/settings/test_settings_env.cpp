#include <gtest/gtest.h>

#include "app/lib.h"
#include "core/process.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/local_server.h"
#include "support/model_ports.h"
#include "support/own_embed_server.h"
#include "support/scoped_env.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"

namespace parloom::settings {
namespace {

using nlohmann::json;
using parloom::testing::TempHome;
using Pairs = EnvPairs;

// Settings from JSON members over the constant defaults, read the way a page sends them.
Settings make(const std::string& members) {
  // Starts from one local gbrain profile and one Claude profile with a key, a gateway address and
  // a token, so a case only has to name what differs. These values are the source of
  // `local_claude`.
  Settings base;
  base.gbrain_profiles = {{"gbrain-default", "Lokal", "stdio:/home/u/.bun/bin/gbrain serve", "", "",
                           "", "", "", "", false}};
  base.llm_profiles = {{"claude-default", "Claude", "claude", "sonnet", "ck", "https://gw", "ct", "", ""}};
  json value = serialize(base);
  const json changes = json::parse(members);
  // Replaces whole top-level members and merges nothing below them. A case that gives
  // `llm_profiles` with only an id and a provider therefore loses the key "ck" and the gateway of
  // the base profile.
  for (const auto& [key, v] : changes.items()) value[key] = v;
  auto decoded = decode(value);
  EXPECT_TRUE(decoded) << decoded.error();
  // The failed expectation above does not stop the test, so a rejected case goes on with default
  // settings instead of reading a value that is not there.
  return decoded.value_or(Settings{});
}

// No proxy in this process (the stand-in scutil reports none), so lists end with the timeout.
class NoProxy : public ::testing::Environment {
  // Runs once before the first test of the binary, so the directory holds for each test that does
  // not set or clear the variable itself.
  void SetUp() override { ::setenv("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin", 1); }
};
// The variable exists only so that the registration happens during static initialisation, before
// the tests are run. GoogleTest takes ownership of the object and deletes it.
const auto* const no_proxy = ::testing::AddGlobalTestEnvironment(new NoProxy);

// One row of the table: settings members, the requested gbrain profile id, and the exact result.
// An empty id asks for the default profile.
struct EnvCase {
  const char* what;
  std::string settings;
  std::string gbrain_id;
  // Order and repeats matter here: a name may stand twice, and the later pair wins when the list
  // is applied to an environment.
  Pairs expected;
  // The ports of our servers whose addresses the pairs give the run.
  std::vector<std::uint16_t> own = {};
};

// What the base settings of `make` give a local run before any timeout, embedding, reranker or
// synthesis pairs. The cases append to it in the order the code must produce.
const Pairs local_claude = {{"GBRAIN_URL", "stdio:/home/u/.bun/bin/gbrain serve"},
                            {"ANTHROPIC_API_KEY", "ck"},
                            {"ANTHROPIC_BASE_URL", "https://gw"},
                            {"ANTHROPIC_AUTH_TOKEN", "ct"}};

// Takes `head` by value, so a shared constant such as `local_claude` can be extended without being
// changed for the next case.
Pairs with(Pairs head, const Pairs& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(GbrainEnvironment, ByProviderAndProfile) {
  // The addresses of Parloom's own servers go in only while no other program holds their ports.
  PARLOOM_CLAIM_MODEL_PORTS();
  // 600 is what comes out when a case leaves `claude_timeout` alone. Cases that set it to 0 expect
  // no such pair, which keeps their lists short.
  const Pairs timeout = {{"GBRAIN_CLAUDE_TIMEOUT", "600"}};
  const std::vector<EnvCase> cases = {
      {"local, claude answers, no embeddings", "{}", "", with(local_claude, timeout)},
      {"remote https with self-signed; no AI variables",
       R"({"gbrain_profiles":[{"id":"r","url":" https://b.example ","token":" t ","allow_self_signed":true}]})",
       "r",
       {{"GBRAIN_URL", "https://b.example"}, {"GBRAIN_TOKEN", "t"}, {"GBRAIN_ALLOW_SELF_SIGNED", "1"},
        {"GBRAIN_CLAUDE_TIMEOUT", "600"}}},
      {"self-signed needs lower-case https",
       R"({"gbrain_profiles":[{"id":"r","url":"HTTPS://b","token":"   ","allow_self_signed":true}]})",
       "r", {{"GBRAIN_URL", "HTTPS://b"}, {"GBRAIN_CLAUDE_TIMEOUT", "600"}}},
      {"unknown id and unknown default use the first profile",
       R"({"default_gbrain":"gone","gbrain_profiles":[{"id":"a","url":"https://a"},{"id":"b","url":"https://b"}]})",
       "nope", {{"GBRAIN_URL", "https://a"}, {"GBRAIN_CLAUDE_TIMEOUT", "600"}}},
      {"no profiles and no timeout", R"({"gbrain_profiles":[],"claude_timeout":0})", "", {}},
      {"profile's own key ignores the default LLM profile",
       R"({"gbrain_profiles":[{"id":"gbrain-default","url":"stdio:g serve","anthropic_api_key":" own "}],"claude_timeout":0})",
       "", {{"GBRAIN_URL", "stdio:g serve"}, {"ANTHROPIC_API_KEY", "own"}}},
      {"azure default profile gives no Anthropic pairs",
       R"({"llm_profiles":[{"id":"claude-default","provider":" azure "}],"claude_timeout":0})", "",
       {{"GBRAIN_URL", "stdio:/home/u/.bun/bin/gbrain serve"}}},
      {"azure embeddings with the model name as deployment",
       R"({"embedding_provider":"azure","embedding_api_key":"ak","embedding_endpoint":"https://e","claude_timeout":0})",
       "",
       with(local_claude, {{"AZURE_OPENAI_API_KEY", "ak"}, {"AZURE_OPENAI_ENDPOINT", "https://e"},
                           {"AZURE_OPENAI_DEPLOYMENT", "text-embedding-3-large"}})},
      {"local embeddings, local reranker without url",
       R"({"embedding_provider":" local ","reranker_provider":"local","claude_timeout":0})", "",
       with(local_claude, {{"OPENAI_API_KEY", "parloom-inhouse"}, {"OPENAI_BASE_URL", "http://127.0.0.1:8766/v1"},
                           {"LLAMA_SERVER_RERANKER_BASE_URL", "http://127.0.0.1:8767/v1"}}),
       {8766, 8767}},
      {"openai embeddings then an openai-compatible synthesis with an empty key",
       R"({"embedding_provider":"openai","embedding_api_key":"ek","synthesis_provider":"openai",)"
       R"("synthesis_endpoint":"https://llm.example/v1/chat/completions/","claude_timeout":0})",
       "",
       with(local_claude, {{"OPENAI_API_KEY", "ek"}, {"OPENAI_API_KEY", "parloom-inhouse"},
                           {"OPENAI_BASE_URL", "https://llm.example/v1"}})},
      {"bundled synthesis ignores key and endpoint",
       R"({"synthesis_provider":"bundled","synthesis_api_key":"x","synthesis_endpoint":"https://x","claude_timeout":0})",
       "",
       with(local_claude, {{"OPENROUTER_API_KEY", "parloom-inhouse"},
                           {"OPENROUTER_BASE_URL", "http://127.0.0.1:8768/v1"}}),
       {8768}},
      {"ollama, voyage and zeroentropy",
       R"({"embedding_provider":"ollama","embedding_endpoint":"http://o:11434","reranker_provider":"zeroentropy",)"
       R"("reranker_api_key":"zk","claude_timeout":0})",
       "",
       with(local_claude, {{"OLLAMA_BASE_URL", "http://o:11434"}, {"ZEROENTROPY_API_KEY", "zk"}})},
      {"voyage embeddings", R"({"embedding_provider":"voyage","embedding_api_key":"vk","claude_timeout":0})", "",
       with(local_claude, {{"VOYAGE_API_KEY", "vk"}})},
      {"zeroentropy embeddings, claude synthesis, provider none",
       R"({"embedding_provider":"zeroentropy","embedding_api_key":"z","synthesis_provider":"claude","claude_timeout":0})",
       "", with(local_claude, {{"ZEROENTROPY_API_KEY", "z"}})},
      {"provider none", R"({"embedding_provider":"none","claude_timeout":0})", "", local_claude},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the ports along with the pairs, so an address of ours that is handed out without
    // its port being recorded fails the case.
    EXPECT_EQ(env_for_gbrain(make(c.settings), c.gbrain_id), RunEnv(RunPairs{c.expected, c.own}));
  }
}

// Another program (the test's own listener) holds one of the model servers' ports: a run that
// would be sent there is refused with the port named, and gets no address of it; a run sent
// elsewhere goes on, and so does a reranker address that the user typed.
TEST(GbrainEnvironment, AnAddressOfOursGoesInOnlyWhileNoOtherProgramHoldsItsPort) {
  PARLOOM_CLAIM_MODEL_PORTS();
  // Builds the whole expected result for a refusal. It is an error without pairs, so a run cannot
  // start with half an environment.
  const auto refused = [](std::uint16_t port) -> RunEnv {
    return std::unexpected("Port " + std::to_string(port) + " ist von einem anderen Programm belegt");
  };
  struct Case {
    const char* what;
    std::string settings;
    // The port the foreign listener takes for this row. It need not be one the run uses: the
    // OpenAI row holds 8766 and still expects success.
    std::uint16_t held;
    RunEnv gbrain;     // env_for_gbrain and env_for_file_targeted for the local base
    RunEnv embedding;  // embedding_env, as GBrain's own runs get it
  };
  const std::vector<Case> cases = {
      {"local embeddings", R"({"embedding_provider":"local","claude_timeout":0})", 8766, refused(8766), refused(8766)},
      {"a local reranker", R"({"reranker_provider":"local","claude_timeout":0})", 8767, refused(8767), RunPairs{}},
      {"the bundled answering model", R"({"synthesis_provider":"bundled","claude_timeout":0})", 8768, refused(8768),
       RunPairs{}},
      {"a reranker address the user typed is the user's choice",
       R"({"reranker_provider":"local","reranker_url":" http://127.0.0.1:8767/v1 ","claude_timeout":0})", 8767,
       RunPairs{with(local_claude, {{"LLAMA_SERVER_RERANKER_BASE_URL", "http://127.0.0.1:8767/v1"}})}, RunPairs{}},
      {"a run sent elsewhere", R"({"embedding_provider":"openai","embedding_api_key":"ek","claude_timeout":0})", 8766,
       RunPairs{with(local_claude, {{"OPENAI_API_KEY", "ek"}})}, RunPairs{{{"OPENAI_API_KEY", "ek"}}}},
      {"a remote base gets no local addresses, GBrain's own runs do",
       R"({"gbrain_profiles":[{"id":"gbrain-default","url":"https://b"}],"embedding_provider":"local","claude_timeout":0})",
       8766, RunPairs{{{"GBRAIN_URL", "https://b"}}}, refused(8766)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one iteration only, because several rows need the same port 8766 again.
    const parloom::testing::LocalServer other(c.held);
    ASSERT_TRUE(other.listening());
    const Settings s = make(c.settings);
    EXPECT_EQ(env_for_gbrain(s, ""), c.gbrain);
    const RunEnv targeted = env_for_file_targeted(s, "/x/a.txt", "");
    // Only the error is compared, since a successful file-targeted environment carries further
    // pairs for the file's profile. Success on both sides becomes an empty string, so the line
    // also fails when just one of them is refused.
    EXPECT_EQ(targeted ? "" : targeted.error(), c.gbrain ? "" : c.gbrain.error());
    EXPECT_EQ(embedding_env(s), c.embedding);
    EXPECT_TRUE(other.requests().empty()) << "nothing was asked of it";
  }
}

TEST(GbrainEnvironment, BaseUrlNormalisation) {
  // Blanks, a trailing slash and a trailing "/chat/completions" are cut off, and blank input stays
  // empty. The Azure hosts end in "/openai/v1" whichever of these paths was typed: none,
  // "/openai", "/v1", "/models" or "/api/projects/p1". An address that already has the right
  // ending must come back unchanged, so that normalising twice does no harm.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://x.example/v1/  ", "https://x.example/v1"},
      {"https://x.example/v1/chat/completions/", "https://x.example/v1"},
      {"   ", ""},
      {"https://r.openai.azure.com", "https://r.openai.azure.com/openai/v1"},
      {"https://r.openai.azure.com/openai/v1", "https://r.openai.azure.com/openai/v1"},
      {"https://r.openai.azure.com/openai", "https://r.openai.azure.com/openai/v1"},
      {"https://r.openai.azure.com/v1", "https://r.openai.azure.com/openai/v1"},
      {"https://r.services.ai.azure.com/models", "https://r.services.ai.azure.com/openai/v1"},
      {"https://r.services.ai.azure.com/api/projects/p1", "https://r.services.ai.azure.com/openai/v1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

TEST(FileTargetedEnvironment, ProfileByFileTypeWithItsOwnAnthropicValues) {
  // The suffix lists mix separators, case and leading dots on purpose: "PDF; docx  txt" must yield
  // three suffixes, and ".csv" must match like "csv". Two rules claim md, the first naming a
  // profile that does not exist, to show which of them decides.
  const Settings s = make(
      R"({"llm_profiles":[{"id":"claude-default","provider":"claude","model":"sonnet","anthropic_api_key":"ck",)"
      R"("anthropic_base_url":"https://gw","anthropic_auth_token":"ct"},)"
      R"({"id":"plain","provider":"claude","model":"haiku","anthropic_api_key":"pk"},)"
      R"({"id":"az","provider":"azure","model":"gpt","azure_endpoint":"https://az","azure_api_key":"zk"}],)"
      R"("filetype_rules":[{"suffixes":"PDF; docx  txt","profile":"plain"},{"suffixes":".md","profile":"gone"},)"
      R"({"suffixes":"md","profile":"az"},{"suffixes":".csv","profile":"az"}],)"
      R"("facts_extraction_enabled":true,"claude_timeout":0,)"
      R"("gbrain_profiles":[{"id":"gbrain-default","url":"stdio:g serve"},{"id":"r","url":"https://r"}]})");
  // The pairs of the default gbrain profile, with the Anthropic values of the default LLM profile.
  // They apply to the row whose target is blank; the rows for "r" start from the remote address
  // alone.
  const Pairs gbrain_local = {{"GBRAIN_URL", "stdio:g serve"},
                              {"ANTHROPIC_API_KEY", "ck"},
                              {"ANTHROPIC_BASE_URL", "https://gw"},
                              {"ANTHROPIC_AUTH_TOKEN", "ct"}};
  // Expected at the end of each row, after the pairs of the file's profile.
  const Pairs facts = {{"GBRAIN_FACTS_EXTRACTION", "1"}};
  struct Case {
    const char* path;
    const char* target;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"/x/Report.PDF", " ",
       with(with(gbrain_local, {{"GBRAIN_AI_PROVIDER", "claude"}, {"GBRAIN_CLAUDE_MODEL", "haiku"},
                                {"ANTHROPIC_API_KEY", "pk"}, {"ANTHROPIC_BASE_URL", ""},
                                {"ANTHROPIC_AUTH_TOKEN", ""}}),
            facts)},
      {"/x/notes.md", "r",  // a rule naming a deleted profile falls back to the default profile
       with({{"GBRAIN_URL", "https://r"}, {"GBRAIN_AI_PROVIDER", "claude"}, {"GBRAIN_CLAUDE_MODEL", "sonnet"},
             {"ANTHROPIC_API_KEY", "ck"}, {"ANTHROPIC_BASE_URL", "https://gw"}, {"ANTHROPIC_AUTH_TOKEN", "ct"}},
            facts)},
      {"/x/table.csv", "r",
       with({{"GBRAIN_URL", "https://r"}, {"GBRAIN_AI_PROVIDER", "azure"}, {"GBRAIN_AZURE_ENDPOINT", "https://az"},
             {"GBRAIN_AZURE_API_KEY", "zk"}, {"GBRAIN_AZURE_MODEL", "gpt"}},
            facts)},
      {"/x/.pdf", "r",  // a leading dot is no extension
       with({{"GBRAIN_URL", "https://r"}, {"GBRAIN_AI_PROVIDER", "claude"}, {"GBRAIN_CLAUDE_MODEL", "sonnet"},
             {"ANTHROPIC_API_KEY", "ck"}, {"ANTHROPIC_BASE_URL", "https://gw"}, {"ANTHROPIC_AUTH_TOKEN", "ct"}},
            facts)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(env_for_file_targeted(s, c.path, c.target), RunEnv(RunPairs{c.expected}));
  }
  // The suffix has to match as a whole, so "pdfx" does not count as "pdf".
  EXPECT_EQ(resolve_profile(s, "/x/a.pdfx")->id, "claude-default");
  // A name without an extension matches no rule and gets the default profile.
  EXPECT_EQ(resolve_profile(s, "/x/Makefile")->id, "claude-default");
  EXPECT_EQ(resolve_profile(s, "/x/a.DOCX")->id, "plain");
  // With no profiles there is nothing to fall back on, so the result is empty and callers must
  // test it before use.
  EXPECT_EQ(resolve_profile(make(R"({"llm_profiles":[]})"), "/x/a.pdf"), std::nullopt);
}

TEST(ModelArguments, Tables) {
  struct Case {
    std::string settings;
    std::string name;
    // The size after checking it against the model, which may differ from the number in the
    // settings. It is 0 for a provider the code does not know.
    std::uint32_t dims;
    // An empty value means that no argument is passed for that model.
    std::optional<std::string> embedding, reranker, synthesis;
  };
  // A requested size is kept only where the model accepts it: voyage-3.5 keeps 512 but turns 300
  // into 1024, and all-minilm turns 1024 into 384. The prefix is the engine's name for the
  // provider and not the settings value, so "local" becomes "openai:bge-m3" and "azure" becomes
  // "azure-openai:ada". OpenAI synthesis without a model name gives no argument at all.
  const std::vector<Case> cases = {
      {R"({"embedding_provider":"voyage","embedding_dimensions":512})", "voyage-3.5", 512, "voyage:voyage-3.5", {}, {}},
      {R"({"embedding_provider":"voyage","embedding_dimensions":300})", "voyage-3.5", 1024, "voyage:voyage-3.5", {}, {}},
      {R"({"embedding_provider":"zeroentropy","embedding_dimensions":640,"reranker_provider":"zeroentropy"})",
       "zembed-1", 640, "zeroentropyai:zembed-1", "zeroentropyai:zerank-2", {}},
      {R"({"embedding_provider":"local","embedding_dimensions":768,"reranker_provider":" local ","synthesis_provider":"bundled"})",
       "bge-m3", 1024, "openai:bge-m3", "llama-server-reranker:reranker", "openrouter:voxtral-mini-3b"},
      {R"({"embedding_provider":"openai","embedding_model":"text-embedding-3-small","embedding_dimensions":512,)"
       R"("synthesis_provider":"openai","synthesis_model":" gpt-x "})",
       "text-embedding-3-small", 512, "openai:text-embedding-3-small", {}, "openai:gpt-x"},
      {R"({"embedding_provider":"azure","embedding_model":"ada","embedding_dimensions":512,"synthesis_provider":"openai"})",
       "ada", 1536, "azure-openai:ada", {}, {}},
      {R"({"embedding_provider":"ollama","embedding_model":"all-minilm","embedding_dimensions":1024})", "all-minilm", 384,
       "ollama:all-minilm", {}, {}},
      {R"({"embedding_provider":"ollama"})", "nomic-embed-text", 768, "ollama:nomic-embed-text", {}, {}},
      {R"({"embedding_provider":"other","synthesis_provider":"claude"})", "", 0, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Settings s = make(c.settings);
    EXPECT_EQ(embedding_model_name(s), c.name);
    EXPECT_EQ(embedding_dims_for(s), c.dims);
    EXPECT_EQ(embedding_model_arg(s), c.embedding);
    EXPECT_EQ(reranker_model_arg(s), c.reranker);
    EXPECT_EQ(synthesis_model_arg(s), c.synthesis);
  }
}

// ---- the checks through the dispatcher, with the stand-in engine ------------------------------

struct Checks : ::testing::Test {
  // Declared before the harness, so the temporary home is in place when the harness is built and
  // outlives it on the way down.
  TempHome home;
  parloom::testing::CommandHarness harness;
  parloom::testing::RecordingAppHandle& app = harness.app;
  // Runs after the members are built and before the test body, so each engine started by a test
  // sees these values. `setenv` copies its argument, so the temporary path string may go away at
  // once.
  Checks() {
    ::setenv("FERRYDOCK_PYTHON", "python3", 1);
    ::setenv("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py", 1);
    ::setenv("FERRYDOCK_STORE_DIR", (home.path() / "brains").c_str(), 1);
  }
  ~Checks() override {
    // Includes FERRYDOCK_SCENARIO, which the tests set rather than the constructor. Clearing it
    // here keeps a failure scenario from reaching the next test when an assertion leaves the body
    // early.
    for (const char* name : {"FERRYDOCK_PYTHON", "FERRYDOCK_SCRIPT", "FERRYDOCK_STORE_DIR", "FERRYDOCK_SCENARIO"}) {
      ::unsetenv(name);
    }
  }

  static std::string read_file_text() { return parloom::testing::read_file(settings_path()); }

  core::ipc::Answer call(const std::string& name, const json& args) { return harness.call(name, args); }
};

TEST_F(Checks, ConnectionAndAiChecksNeverWriteTheSettings) {
  Settings stored = load();
  // Read after `load`, so the comparison at the end covers only what the checks do to the file.
  const std::string before = read_file_text();
  json page = serialize(stored);
  // The page differs from the stored settings and is never saved. An answer that names
  // brain.example therefore proves that the check used the values sent with the call.
  page["gbrain_profiles"] = json::array({json{{"id", "r"}, {"name", "R"}, {"url", "https://brain.example"}}});
  page["ai_endpoints"] = json::array(
      {json{{"id", "e1"}, {"name", "C"}, {"provider", "claude"}, {"api_key", "k1"}, {"model", "opus"}},
       json{{"id", "o"}, {"provider", "openai"}}});
  // Present only to be ignored: the AI check finds "e1" in `ai_endpoints`, while the id in this
  // list must come back as not found.
  page["llm_profiles"] = json::array({json{{"id", "stale"}, {"provider", "claude"}}});

  // The id "unknown" falls back to the first profile of the page, as it does for a run. The AI
  // check below has no such fallback and reports an unknown id as an error.
  const auto connection = call("test_connection", {{"settings", page}, {"profile", "unknown"}});
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(*connection, "Gbrain erreichbar: https://brain.example (0 Seiten, Stand-in-Engine)");

  const auto ai = call("test_ai", {{"settings", page}, {"profile", "e1"}});
  ASSERT_TRUE(ai) << ai.error();
  // Only the start of the answer is compared, up to the marker showing that the key is masked.
  EXPECT_TRUE(ai->get<std::string>().starts_with("KI erreichbar: claude opus (Schlüssel: masked:")) << *ai;

  // Three ways to miss: an endpoint of provider "openai", an id found only in `llm_profiles`, and
  // an id found nowhere. All give the same text.
  for (const char* id : {"o", "stale", "nobody"}) {
    EXPECT_EQ(call("test_ai", {{"settings", page}, {"profile", id}}).error(), "Profil nicht gefunden") << id;
  }
  EXPECT_EQ(call("test_ai", {{"settings", page}}).error(), "command test_ai missing required key profile");
  EXPECT_EQ(read_file_text(), before);
}

TEST_F(Checks, FailureTexts) {
  const json page = serialize(load());
  struct Case {
    const char* scenario;
    std::string expected;
  };
  // The user sees the engine's own words. A JSON error is passed on as raw text without being
  // unpacked, and output on stdout serves as the message when that is the only place the engine
  // wrote to.
  const std::vector<Case> cases = {
      {"fail", "Stand-in-Engine: absichtlicher Fehler bei --check (FERRYDOCK_SCENARIO=fail)"},
      {"fail-json", R"({"error": "Stand-in-Engine: Fehler als JSON bei --check"})"},
      {"fail-silent", "Stand-in-Engine: Fehler nur auf stdout bei --check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    ::setenv("FERRYDOCK_SCENARIO", c.scenario, 1);
    EXPECT_EQ(call("test_connection", {{"settings", page}, {"profile", ""}}).error(), c.expected);
  }
  ::unsetenv("FERRYDOCK_SCENARIO");

  ::setenv("FERRYDOCK_PYTHON", "/no/such/python3", 1);
  // The interpreter cannot be started here, so there is no engine output and the system's error
  // text becomes the answer.
  EXPECT_EQ(call("test_connection", {{"settings", page}, {"profile", ""}}).error(), "No such file or directory");
}

TEST_F(Checks, HangingCheckIsKilledAfterItsLimit) {
  ::setenv("FERRYDOCK_SCENARIO", "hang", 1);
  // Calls `run_check` directly because the limit is a parameter there, which lets the test wait
  // half a second instead of minutes.
  const auto result = run_check(app, env_for_gbrain(load(), "").value(), "--check", std::chrono::milliseconds(500));
  ASSERT_FALSE(result);
  // The text counts whole seconds and cuts off the rest, so 500 ms reads as 0 s.
  EXPECT_EQ(result.error(), "Zeitüberschreitung: nach 0 s abgebrochen");
}

// Engine runs that the settings send to our embedding server, started as the pages start them,
// each on its own way of running (a quick note, a question, a meeting's note, a connection check).
// While our server holds the port, a run goes to its end as it would; once another program holds
// the port during a run, the run is ended within a few seconds and answers the port-taken text.
TEST(EngineRuns, ARunSentToOurServerEndsOnceAnotherProgramHoldsItsPort) {
  PARLOOM_CLAIM_MODEL_PORTS({8766});
  TempHome home;
  parloom::testing::ScopedEnv env;
  env.set("PARLOOM_TOOLS_DIR", PARLOOM_SOURCE_DIR "/stand-ins/bin");
  env.set("FERRYDOCK_PYTHON", "python3");
  env.set("FERRYDOCK_SCRIPT", PARLOOM_SOURCE_DIR "/stand-ins/engine/ferry_dock.py");
  env.set("FERRYDOCK_STORE_DIR", (home.path() / "brains").string());
  env.set("FERRYDOCK_CALL_LOG", (home.path() / "calls.jsonl").string());
  env.set("FERRYDOCK_DELAY_MS", "2500");
  Settings s = load();
  s.scope_embeddings = {"local", ""};
  // Saved because the first three commands carry no settings in their arguments. The connection
  // check gets the same settings through its page.
  ASSERT_TRUE(save(s));
  const json meeting = {{"title", "Weekly"}, {"body", "Notizen"}, {"participants", {"Anna"}},
                        {"started_at", "2026-01-05T10:00:00Z"}, {"ended_at", "2026-01-05T10:30:00Z"},
                        {"transcript", ""}, {"attachments", json::array()}};
  struct Case {
    const char* command;
    json args;
  };
  const std::vector<Case> cases = {
      {"quick_note", {{"text", "Notiz"}}},
      {"brain_think", {{"profile", "gbrain-default"}, {"question", "Was steht an?"}}},
      {"finalize_meeting", {{"payload", meeting}}},
      {"test_connection", {{"settings", serialize(load())}, {"profile", ""}}},
  };
  const std::string taken = "Port 8766 ist von einem anderen Programm belegt";
  parloom::testing::CommandHarness harness;
  parloom::testing::OwnEmbedServer ours;
  // Counts the engine starts over all rows, because the call log is never emptied. Each row adds
  // two, so the second row waits for four lines and the last for eight.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Started anew for each row, since the row before ended by stopping it.
    ASSERT_EQ(ours.start(), "");
    env.set("FERRYDOCK_SCENARIO", "slow");
    const auto answered = harness.call(c.command, c.args);
    EXPECT_TRUE(answered) << (answered ? "" : answered.error()) << ": nothing changes while our server holds the port";
    runs += 1;

    env.set("FERRYDOCK_SCENARIO", "hang");
    // Sends without waiting, unlike `call` above, because the port has to change hands while this
    // run is still going.
    harness.send(c.command, c.args.dump());
    runs += 1;
    // The run must be in the log before the port changes hands. If the port were taken earlier,
    // the run would be refused at its start with the same text, and the test would pass without
    // ever ending a running engine.
    ASSERT_EQ(parloom::testing::wait_for_json_lines(home.path() / "calls.jsonl", runs).size(), runs);
    // Has to come before the listener below, which needs the port to be free.
    ours.stop();
    const parloom::testing::LocalServer other(8766);
    ASSERT_TRUE(other.listening());
    // The wait is bounded, so a run that is not ended fails the row instead of blocking the whole
    // test program.
    EXPECT_EQ(harness.answer(std::chrono::seconds(10)), core::ipc::Answer(std::unexpected(taken)));
    EXPECT_TRUE(other.requests().empty());
  }
}

// Restores the engine overrides after each test.
struct EngineEnv : ::testing::Test {
  TempHome home;
  parloom::testing::RecordingAppHandle app;
  // Read by the member initialisers, which run before the constructor body clears the variables.
  // An empty optional records that a variable was not set, which is different from being set to an
  // empty text.
  std::optional<std::string> python = core::env_var("FERRYDOCK_PYTHON");
  std::optional<std::string> script = core::env_var("FERRYDOCK_SCRIPT");
  std::optional<std::string> tools = core::env_var("PARLOOM_TOOLS_DIR");

  EngineEnv() {
    ::unsetenv("FERRYDOCK_PYTHON");
    ::unsetenv("FERRYDOCK_SCRIPT");
    ::unsetenv("PARLOOM_TOOLS_DIR");
    // The folder does not exist yet, so look-ups find nothing in the bundle until a test writes
    // files there.
    app.set_resource_dir(home.path() / "Resources");
  }
  ~EngineEnv() override {
    // `std::pair` turns each name into a `const char*`, which gives the three entries one common
    // type for the list. Variables that were unset before are removed again and not left as empty
    // strings.
    for (auto [name, value] : {std::pair{"FERRYDOCK_PYTHON", python}, std::pair{"FERRYDOCK_SCRIPT", script},
                               std::pair{"PARLOOM_TOOLS_DIR", tools}}) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
};

TEST_F(EngineEnv, InterpreterAndScriptLookUp) {
  // Nothing in the bundle: the fallbacks.
  EXPECT_EQ(python_path(app), "python3");
  EXPECT_EQ(script_path(app), (home.path() / "Git/tidewright/ferry_dock.py").string());

  // The bundle's files, when they are regular files.
  home.write("Resources/python/bin/python3", "");
  home.write("Resources/ferry_dock.py", "");
  // The same handle gave the fallback a moment ago, so the look-up has to test the files on each
  // call and may not remember an earlier answer.
  EXPECT_EQ(python_path(app), (home.path() / "Resources/python/bin/python3").string());
  EXPECT_EQ(script_path(app), (home.path() / "Resources/ferry_dock.py").string());

  // The overrides win, unchanged and untested, even when empty.
  ::setenv("FERRYDOCK_PYTHON", " /no/such/python ", 1);
  ::setenv("FERRYDOCK_SCRIPT", "", 1);
  EXPECT_EQ(python_path(app), " /no/such/python ");
  EXPECT_EQ(script_path(app), "");
}

TEST_F(EngineEnv, EngineCommandSetsTheFixedEnvironment) {
  ::setenv("FERRYDOCK_SCRIPT", "/opt/engine/ferry_dock.py", 1);
  ::setenv("PYTHONPATH", "/evil", 1);
  ::setenv("PYTHONHOME", "/evil", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The environment is copied into the spec at this point. The two Python variables can be removed
  // right after it, and the checks below still show whether the command dropped them.
  core::ProcessSpec launch = engine_command(app);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"python3", "/opt/engine/ferry_dock.py"}));
  EXPECT_EQ(launch.working_directory, std::filesystem::path("/opt/engine"));
  ASSERT_TRUE(launch.environment);
  const auto& env = *launch.environment;
  // The three tool folders come before the inherited PATH, so a program found there wins over one
  // of the same name in /usr/bin. The second half is the PATH set above, unchanged.
  EXPECT_EQ(env.get("PATH"), "/opt/homebrew/bin:/usr/local/bin:" + home.path().string() +
                                 "/.local/bin:/usr/bin:/bin");
  EXPECT_EQ(env.get("PYTHONUTF8"), "1");
  EXPECT_EQ(env.get("PARLOOM_BUNDLE_ID"), "de.halvard.parloom");
  EXPECT_FALSE(env.get("PYTHONPATH"));
  EXPECT_FALSE(env.get("PYTHONHOME"));
  EXPECT_EQ(env.get("HOME"), home.path().string()) << "the rest is inherited";

  // Caller pairs apply in order: a later one wins, a settings pair may override a fixed one,
  // and an empty value removes the variable.
  core::Environment applied = env;
  core::apply_env(applied, {{"A", "1"}, {"PYTHONUTF8", "0"}, {"A", "2"}, {"HOME", ""}});
  EXPECT_EQ(applied.get("A"), "2");
  EXPECT_EQ(applied.get("PYTHONUTF8"), "0");
  EXPECT_FALSE(applied.get("HOME"));

  // A script without a folder gives no working directory.
  ::setenv("FERRYDOCK_SCRIPT", "ferry_dock.py", 1);
  EXPECT_FALSE(engine_command(app).working_directory);
}

TEST_F(EngineEnv, ARelativeScriptPathRunsFromParloomsWorkingDirectory) {
  // The script prints the folder it runs in and its first argument, so one line of output proves
  // both the working directory and the argument order.
  home.write("eng/x.py", "import os, sys\nprint(os.getcwd() + ' ' + sys.argv[1])\n");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  ::setenv("FERRYDOCK_SCRIPT", "eng/x.py", 1);
  core::ProcessSpec launch = engine_command(app);
  // Changed back before the engine runs, so a script path left relative would no longer be found.
  // The command must have made it absolute while it was being built.
  std::filesystem::current_path(before);
  launch.argv.push_back("--flag");

  // Python's `os.getcwd` reports the path with symbolic links resolved, and a temporary folder may
  // be reached through one, so the expected output needs the canonical form.
  const auto folder = std::filesystem::canonical(home.path() / "eng");
  EXPECT_EQ(launch.argv[1], (home.path() / "eng/x.py").string());
  EXPECT_EQ(launch.working_directory, home.path() / "eng");
  const auto result = core::run(launch);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success()) << result->err;
  EXPECT_EQ(result->out, folder.string() + " --flag\n");
}

TEST(EngineLimits, FollowTheClaudeTimeout) {
  using namespace std::chrono_literals;
  // A one-shot run gets five minutes on top of the Claude timeout, so that Claude's own limit is
  // reached first: 3600 s is 60 min and gives 65. With a timeout of 0 the limit is still finite,
  // at 15 minutes.
  EXPECT_EQ(core::limits::one_shot(0), 15min);
  EXPECT_EQ(core::limits::one_shot(3600), 65min);
  EXPECT_EQ(core::limits::check(0), 2min);
  // A check adds one minute instead of five: 600 s is 10 min and gives 11.
  EXPECT_EQ(core::limits::check(600), 11min);
  EXPECT_EQ(timeout_text(120s), "Zeitüberschreitung: nach 120 s abgebrochen");
}

}  // namespace
}  // namespace parloom::settings
