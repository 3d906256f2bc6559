/*
 * Follows the settings record between its JSON form and its file: decoding, migration of older
 * schemas, the flat keys derived from endpoints and scopes, loading, saving, concurrent updates
 * and the two UI commands. Tests set up a TempHome first where paths or default values come into
 * play, since both are derived from HOME. In the migration table a document passes through
 * migrate, then decode, then serialize; save adds the derived keys and the current schema version
 * before it writes. Table rows are named through SCOPED_TRACE, so a failure tells which row it
 * belongs to.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/lib.h"
#include "core/process.h"
#include "local_ai/onboarding.h"
#include "settings/paths.h"
#include "settings/settings.h"
#include "support/commands.h"
#include "support/not_a_file.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace parloom::settings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using parloom::testing::read_file;
using parloom::testing::TempHome;
namespace codec = core::codec;

// The built-in knowledge base's URL in a fresh home without Bun or a legacy Bun.
std::string local_url(const TempHome& home) {
  // Spelled out by hand instead of asking default_local_url, so the expectations do not depend on
  // the code they check.
  return "stdio:" + (home.path() / ".bun/bin/gbrain").string() + " serve";
}

// Decodes `input` as record type R and answers its written form, or the error text.
using Roundtrip = std::function<std::expected<std::string, std::string>(const json&)>;

// Hiding R behind one function type lets rows for different records share a table. The answer is
// dumped text, so the order of the written keys is compared along with their values.
template <class R>
Roundtrip roundtrip() {
  return [](const json& input) -> std::expected<std::string, std::string> {
    auto decoded = codec::decode<R>(input);
    if (!decoded) return std::unexpected(decoded.error());
    return codec::encode(*decoded).dump();
  };
}

struct CodecCase {
  const char* what;
  Roundtrip record;
  std::string input;
  std::string expected;  // the written form, or "error: " and a part of the error text
};

TEST(SettingsCodec, NestedRecords) {
  // An absent auth_mode reads as "api_key". It is the one member here whose value for a missing
  // key is neither empty nor false.
  const std::string empty_gbrain =
      R"({"id":"","name":"","url":"","token":"","anthropic_api_key":"","auth_mode":"api_key",)"
      R"("oauth_client_id":"","oauth_client_secret_ref":"","oauth_token_endpoint":"",)"
      R"("allow_self_signed":false})";
  const std::string empty_report =
      R"({"id":"r","label":"","question":"","frequency":"","weekday":0,"hour":0,)"
      R"("enabled":false,"webhook_url":"","kind":""})";
  // The codec checks the type's width, not the meaning: weekday 255 is accepted and 256 refused,
  // so nothing at this level holds it to seven days. An array fills the members in declaration
  // order and the missing tail takes the absent-key values, so ["a","b"] sets id and name and
  // still gets auth_mode "api_key". One element too many is an error, as is null where text
  // belongs.
  const std::vector<CodecCase> cases = {
      // absent keys take the record's values
      {"gbrain absent", roundtrip<GbrainProfile>(), "{}", empty_gbrain},
      {"llm absent keeps an empty provider", roundtrip<LlmProfile>(), "{}",
       R"({"id":"","name":"","provider":"","model":"","anthropic_api_key":"",)"
       R"("anthropic_base_url":"","anthropic_auth_token":"","azure_endpoint":"","azure_api_key":""})"},
      {"endpoint absent", roundtrip<AiEndpoint>(), "{}",
       R"({"id":"","name":"","provider":"","base_url":"","api_key":"","auth_token":"","model":""})"},
      {"scope absent", roundtrip<ScopeBinding>(), "{}", R"({"endpoint_id":"","model":""})"},
      {"watch folder absent", roundtrip<WatchFolder>(), "{}",
       R"({"path":"","auto_push":false,"gbrain_profile":""})"},
      {"filetype rule absent", roundtrip<FiletypeRule>(), "{}", R"({"suffixes":"","profile":""})"},
      {"question template absent", roundtrip<QuestionTemplate>(), "{}",
       R"({"label":"","question":""})"},
      {"draft template absent", roundtrip<DraftTemplate>(), "{}",
       R"({"id":"","label":"","body":""})"},
      {"report with an id alone", roundtrip<ScheduledReport>(), R"({"id":"r"})", empty_report},
      // unknown keys are ignored and not written back
      {"unknown keys", roundtrip<GbrainProfile>(), R"({"ID":"x","":1,"legacy":{"a":[null]}})",
       empty_gbrain},
      {"unknown key in a draft template", roundtrip<DraftTemplate>(),
       R"({"id":"d","extra":true})", R"({"id":"d","label":"","body":""})"},
      // null and wrong types make the value unreadable
      {"null text", roundtrip<AiEndpoint>(), R"({"api_key":null})",
       "error: invalid type: null, expected a string at api_key"},
      {"flag as string", roundtrip<GbrainProfile>(), R"({"allow_self_signed":"true"})",
       "error: invalid type: string \"true\", expected a boolean at allow_self_signed"},
      {"null label", roundtrip<QuestionTemplate>(), R"({"label":null})", "error: at label"},
      {"weekday as string", roundtrip<ScheduledReport>(), R"({"weekday":"1"})",
       "error: expected u8 at weekday"},
      {"weekday with fraction", roundtrip<ScheduledReport>(), R"({"weekday":1.5})",
       "error: invalid type: floating point `1.5`, expected u8"},
      {"weekday negative", roundtrip<ScheduledReport>(), R"({"weekday":-1})",
       "error: invalid value: integer `-1`, expected u8"},
      {"weekday above range", roundtrip<ScheduledReport>(), R"({"weekday":256})",
       "error: invalid value: integer `256`, expected u8"},
      {"weekday bounds", roundtrip<ScheduledReport>(), R"({"id":"r","weekday":255,"hour":0})",
       R"({"id":"r","label":"","question":"","frequency":"","weekday":255,"hour":0,)"
       R"("enabled":false,"webhook_url":"","kind":""})"},
      {"record neither object nor array", roundtrip<GbrainProfile>(), R"("x")",
       "error: expected struct GbrainProfile"},
      {"list element neither object nor array", roundtrip<std::vector<WatchFolder>>(), "[{}, 3]",
       "error: invalid type: integer `3`, expected struct WatchFolder at [1]"},
      // positional form
      {"gbrain positional", roundtrip<GbrainProfile>(), R"(["a","b"])",
       R"({"id":"a","name":"b","url":"","token":"","anthropic_api_key":"","auth_mode":"api_key",)"
       R"("oauth_client_id":"","oauth_client_secret_ref":"","oauth_token_endpoint":"",)"
       R"("allow_self_signed":false})"},
      {"gbrain positional too long", roundtrip<GbrainProfile>(),
       R"(["","","","","","","","","",false,"surplus"])",
       "error: invalid length 11, expected struct GbrainProfile with 10 elements"},
      {"scope positional", roundtrip<ScopeBinding>(), R"(["local"])",
       R"({"endpoint_id":"local","model":""})"},
      {"rule positional too long", roundtrip<FiletypeRule>(), R"(["a","b","c"])",
       "error: invalid length 3"},
      {"rule positional", roundtrip<FiletypeRule>(), R"([".pdf"])",
       R"({"suffixes":".pdf","profile":""})"},
      {"positional element of the wrong type", roundtrip<WatchFolder>(), R"(["p", "yes"])",
       "error: expected a boolean at auto_push"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // json::parse throws on malformed text, so each row must be valid JSON; what is tested here is
    // the step from JSON to record.
    const auto result = c.record(json::parse(c.input));
    // The prefix is seven characters long, hence substr(7): "error: at label" only asks that "at
    // label" occurs somewhere in the message. A row without the prefix must match the written form
    // exactly.
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(result) << *result;
      EXPECT_NE(result.error().find(c.expected.substr(7)), std::string::npos) << result.error();
    } else {
      // An ASSERT leaves the whole test, not just this row, so rows after a failed one are not
      // run. It has to be an ASSERT because the next line dereferences the result.
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

struct SettingsCase {
  const char* what;
  std::string input;
  std::string error;  // "" when it decodes
};

TEST(SettingsCodec, SettingsRecordRules) {
  TempHome home;
  // The numeric rows sit at the edges of their types: 4294967295 and 65535 pass, 4294967296, 70000
  // and -1 do not. A number written with a fraction or an exponent is refused even when its value
  // is whole, as with 60.0 and 6e1. The record has 57 members, so 58 zeros are one too many, and
  // the length is what gets reported although a zero would not fit the second member, a list.
  const std::vector<SettingsCase> cases = {
      {"null for a key", R"({"language":null})", "expected a string at language"},
      {"flag written as 1", R"({"auto_push_enabled":1})", "expected a boolean"},
      {"port 70000", R"({"mcp_http_port":70000})", "invalid value: integer `70000`, expected u16"},
      {"port -1", R"({"mcp_http_port":-1})", "invalid value: integer `-1`, expected u16"},
      {"60.0 for a number", R"({"auto_push_seconds":60.0})", "floating point"},
      {"6e1 for a number", R"({"auto_push_seconds":6e1})", "floating point"},
      {"digits in a string", R"({"claude_timeout":"600"})", "expected u32"},
      {"list written as null", R"({"watch_folders":null})", "expected a sequence"},
      {"u32 above range", R"({"claude_timeout":4294967296})", "expected u32"},
      {"largest values", R"({"claude_timeout":4294967295,"mcp_http_port":65535})", ""},
      {"a string for the record", R"("x")", "expected struct Settings"},
      {"a number for the record", "5", "expected struct Settings"},
      {"null for the record", "null", "invalid type: null, expected struct Settings"},
      {"positional too long", json(std::vector<int>(58, 0)).dump(), "invalid length 58"},
      {"nested error is located", R"({"gbrain_profiles":[{"url":5}]})",
       "expected a string at gbrain_profiles[0].url"},
      {"unknown members of any shape", R"({"gbrain_url":[1,{}],"Language":null,"":0})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode(json::parse(c.input));
    // An empty error text means the row must decode. It cannot be left to the search below, since
    // an empty string is found in any message.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
}

TEST(SettingsCodec, AbsentKeysTakeTheDefaultRecord) {
  TempHome home;
  const Settings defaults = Settings::defaults();
  // Four ways of naming no member that differs from the defaults: an empty object, the current
  // version alone, an empty array and an unknown key. Comparing the reply text covers the whole
  // record at once.
  for (const char* input : {"{}", R"({"schema_version":8})", "[]", R"({"unknown":1})"}) {
    SCOPED_TRACE(input);
    const auto decoded = decode(json::parse(input));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(reply_text(*decoded), reply_text(defaults));
  }
  EXPECT_EQ(defaults.watch_folders.at(0).path, home.path().string() + "/Parloom Inbox");
  EXPECT_EQ(defaults.gbrain_profiles.at(0).url, local_url(home));
  // The built-in profile carries an empty auth_mode, while a profile read from JSON without that
  // key gets "api_key", as the positional case below shows. The two must stay distinct, or a
  // stored default record would not read back as itself.
  EXPECT_EQ(defaults.gbrain_profiles.at(0).auth_mode, "");
  EXPECT_EQ(defaults.auto_push_seconds, 60u);
  EXPECT_EQ(defaults.mcp_http_port, 8765);
  EXPECT_EQ(defaults.digest_frequency, "weekly");

  // The three elements land in schema_version, gbrain_profiles and default_gbrain, and everything
  // after them comes from the defaults. The version stays 3 because decode does not migrate.
  const auto positional = decode(json::parse(R"([3, [{"id":"a"}], "a"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->schema_version, 3u);
  EXPECT_EQ(positional->gbrain_profiles.at(0).auth_mode, "api_key");
  EXPECT_EQ(positional->default_gbrain, "a");
  EXPECT_EQ(positional->language, "system");

  // The later of two equal keys counts.
  const auto twice = decode(json::parse(R"({"language":"de","language":"fr"})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->language, "fr");
}

TEST(SettingsCodec, CompleteRecordStartsNoChildAndRoundTripsByteForByte) {
  TempHome home;
  Settings s = Settings::defaults();
  // Profiles are filled by position, ten values in declaration order, so inserting or moving a
  // member of the record shifts the meaning of each such list in this file.
  s.gbrain_profiles.push_back({"r", "Remote", "https://x", "tok", "ak", "oauth_client", "cid",
                               "secret", "https://x/token", true});
  s.llm_profiles.push_back({"a", "Azure", "azure", "gpt", "", "", "", "https://az", "azk"});
  s.filetype_rules = {{".pdf, .docx", "a"}};
  s.watch_folders.push_back({"/w", true, "r"});
  s.question_templates = {{"Label", "Frage?"}};
  // Line break, quotes, backslash, umlaut and emoji in one body: the first three must be escaped
  // in JSON, the other two must come through as plain UTF-8.
  s.draft_templates = {{"d", "Entwurf", "# [Titel]\n\"zitiert\" \\ ü 😀"}};
  s.scheduled_reports = {{"id", "Bericht", "Was?", "weekly", 7, 23, true, "https://hook", "knowledge"}};
  s.ai_endpoints = {{"e", "End", "openai", "https://e", "k", "t", "m"}};
  s.scope_thinking = {"e", "m"};
  s.mcp_http_port = 65535;
  s.claude_timeout = 4294967295u;
  s.context_agent_blacklist.push_back("x.y");

  const std::string text = file_text(s);
  // The count is taken after the defaults and the text have been built, so only the decode lies
  // between the two readings. A record naming all its keys must not pay for computing defaults.
  const auto before = core::spawned_processes();
  const auto decoded = decode(json::parse(text));
  EXPECT_EQ(core::spawned_processes(), before) << "a complete record needs no defaults";
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(file_text(*decoded), text);
  EXPECT_EQ(text.find("\\u00fc"), std::string::npos) << "UTF-8 is written as it is";
  EXPECT_NE(text.back(), '\n');
  // Pins the layout of the stored file: two blanks per level and each member on its own line. The
  // check above also fixes that the text ends without a line break.
  EXPECT_NE(text.find("\n  \"filetype_rules\": [\n    {\n      \"suffixes\": \".pdf, .docx\","),
            std::string::npos);

  // The reply is one line with every key in declaration order; the value form sorts them.
  const std::string reply = reply_text(s);
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them on parsing,
  // and the declaration order checked here would be lost.
  const ordered_json reply_value = ordered_json::parse(reply);
  std::vector<std::string> keys;
  for (const auto& item : reply_value.items()) keys.push_back(item.key());
  // The exact number makes a member that was added to the record but not to the codec, or the
  // reverse, stand out. A new key means changing this count, the one in the first-load test and
  // the length 58 in the rules table.
  ASSERT_EQ(keys.size(), 57u);
  EXPECT_EQ(keys.front(), "schema_version");
  EXPECT_EQ(keys[1], "gbrain_profiles");
  EXPECT_EQ(keys.back(), "scope_transcription");
  // The sorted form starts with ai_endpoints, where the reply starts with schema_version, so the
  // two forms must not be mixed up when order matters.
  EXPECT_EQ(serialize(s).begin().key(), "ai_endpoints");
}

// ---- migrations -------------------------------------------------------------------------------

struct MigrationCase {
  const char* what;
  std::string input;
  std::string expected;  // members the migrated record must hold; "LOCAL" and "HOME" are replaced
};

// The tokens are plain substrings, not marked placeholders, so an expected text must not contain
// LOCAL or HOME with any other meaning.
std::string substitute(std::string text, const TempHome& home) {
  for (const auto& [token, value] :
       {std::pair<std::string, std::string>{"LOCAL", local_url(home)}, {"HOME", home.path().string()}}) {
    // The search goes on behind the inserted value. Starting again at the same place would never
    // end if the value itself contained the token.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size())) {
      text.replace(at, token.size(), value);
    }
  }
  return text;
}

TEST(SettingsMigration, EveryOlderSchemaReachesTheCurrentForm) {
  TempHome home;
  const std::string claude_endpoint =
      R"({"id":"claude-default","name":"Claude","provider":"claude","base_url":"","api_key":"",)"
      R"("auth_token":"","model":"sonnet"})";
  const std::vector<MigrationCase> cases = {
      {"empty document", "{}",
       R"({"schema_version":8,"onboarding_done":false,"default_gbrain":"gbrain-default",)"
       R"("gbrain_profiles":[{"id":"gbrain-default","name":"Lokales Brain","url":"LOCAL","token":"",)"
       R"("anthropic_api_key":"","auth_mode":"api_key","oauth_client_id":"",)"
       R"("oauth_client_secret_ref":"","oauth_token_endpoint":"","allow_self_signed":false}],)"
       R"("llm_profiles":[{"id":"claude-default","name":"Claude","provider":"claude",)"
       R"("model":"sonnet","anthropic_api_key":"","anthropic_base_url":"",)"
       R"("anthropic_auth_token":"","azure_endpoint":"","azure_api_key":""}],)"
       R"("default_profile":"claude-default",)"
       R"("watch_folders":[{"path":"HOME/Parloom Inbox","auto_push":false,"gbrain_profile":""}],)"
       R"("embedding_provider":"none","ai_endpoints":[)" + claude_endpoint + R"(],)"
       R"("scope_processing":{"endpoint_id":"claude-default","model":"sonnet"},)"
       R"("scope_thinking":{"endpoint_id":"","model":""},)"
       R"("scope_embeddings":{"endpoint_id":"","model":""},)"
       R"("scope_reranker":{"endpoint_id":"","model":""},)"
       R"("scope_transcription":{"endpoint_id":"local","model":""}})"},
      {"remote knowledge base without a version",
       R"({"gbrain_url":"https://brain.example","gbrain_token":"t"})",
       R"({"onboarding_done":true,"gbrain_profiles":[{"id":"gbrain-default","name":"Gbrain",)"
       R"("url":"https://brain.example","token":"t","anthropic_api_key":"","auth_mode":"api_key",)"
       R"("oauth_client_id":"","oauth_client_secret_ref":"","oauth_token_endpoint":"",)"
       R"("allow_self_signed":false}]})"},
      {"azure chosen with an endpoint",
       R"({"schema_version":1,"ai_provider":"azure","azure_endpoint":"https://az","azure_model":"gpt",)"
       R"("azure_api_key":"k","claude_model":"opus"})",
       R"({"default_profile":"azure-default","scope_processing":{"endpoint_id":"azure-default","model":"gpt"},)"
       R"("ai_endpoints":[{"id":"claude-default","name":"Claude","provider":"claude","base_url":"",)"
       R"("api_key":"","auth_token":"","model":"opus"},{"id":"azure-default","name":"Azure AI Foundry",)"
       R"("provider":"azure","base_url":"https://az","api_key":"k","auth_token":"","model":"gpt"}]})"},
      {"azure chosen without an endpoint", R"({"schema_version":2,"ai_provider":"azure"})",
       R"({"default_profile":"claude-default","ai_endpoints":[)" + claude_endpoint + "]}"},
      {"version 2 keeps its profiles",
       R"({"schema_version":2,"llm_profiles":[{"id":"mine","provider":"claude","model":"haiku"}],)"
       R"("default_profile":"mine"})",
       R"({"default_profile":"mine","scope_processing":{"endpoint_id":"mine","model":"haiku"}})"},
      {"embedding with provider prefix",
       R"({"schema_version":3,"local_embedding_model":"ollama:nomic-embed-text"})",
       R"({"embedding_provider":"ollama","embedding_model":"nomic-embed-text",)"
       R"("watch_folders":[{"path":"HOME/Parloom Inbox","auto_push":false,"gbrain_profile":""}],)"
       R"("scope_embeddings":{"endpoint_id":"migrated-embedding","model":"nomic-embed-text"}})"},
      {"embedding with blanks around azure-openai",
       R"({"schema_version":4,"local_embedding_model":"  azure-openai : text-embedding-3-large "})",
       R"({"embedding_provider":"azure","embedding_model":"text-embedding-3-large"})"},
      {"embedding without a colon", R"({"schema_version":4,"local_embedding_model":"nomic-embed-text"})",
       R"({"embedding_provider":"ollama","embedding_model":"nomic-embed-text"})"},
      {"embedding of blanks", R"({"schema_version":4,"local_embedding_model":"   "})",
       R"({"embedding_provider":"none","scope_embeddings":{"endpoint_id":"","model":""}})"},
      {"version 4 with a provider skips the embedding step",
       R"({"schema_version":4,"embedding_provider":"local","embedding_model":"bge",)"
       R"("local_embedding_model":"ollama:x"})",
       R"({"embedding_provider":"local","embedding_model":"bge",)"
       R"("scope_embeddings":{"endpoint_id":"local","model":"bge"}})"},
      {"thinking reuses an endpoint with the same address and key",
       R"({"schema_version":6,"llm_profiles":[{"id":"claude-default","provider":"claude",)"
       R"("anthropic_base_url":"https://gw","anthropic_api_key":"k"}],"default_profile":"claude-default",)"
       R"("synthesis_provider":"openai","synthesis_endpoint":"https://gw","synthesis_api_key":"k",)"
       R"("synthesis_model":"m"})",
       R"({"scope_thinking":{"endpoint_id":"claude-default","model":"m"},)"
       R"("ai_endpoints":[{"id":"claude-default","name":"","provider":"claude","base_url":"https://gw",)"
       R"("api_key":"k","auth_token":"","model":""}]})"},
      {"thinking and embeddings share a new endpoint",
       R"({"schema_version":5,"synthesis_provider":"openai","synthesis_endpoint":"http://h",)"
       R"("synthesis_api_key":"k","embedding_provider":"openai","embedding_endpoint":"http://h",)"
       R"("embedding_api_key":"k","embedding_model":"e"})",
       R"({"scope_thinking":{"endpoint_id":"migrated-thinking","model":""},)"
       R"("scope_embeddings":{"endpoint_id":"migrated-thinking","model":"e"},)"
       R"j("ai_endpoints":[{"id":"migrated-thinking","name":"Denken (migriert)","provider":"openai",)j"
       R"("base_url":"http://h","api_key":"k","auth_token":"","model":""}]})"},
      {"reranker without a key is created, not searched",
       R"({"schema_version":5,"reranker_provider":"zeroentropy","reranker_api_key":""})",
       R"({"scope_reranker":{"endpoint_id":"migrated-reranker","model":""},)"
       R"j("ai_endpoints":[{"id":"migrated-reranker","name":"Reranker (migriert)",)j"
       R"("provider":"zeroentropy","base_url":"","api_key":"","auth_token":"","model":""}]})"},
      {"bundled thinking and local reranker",
       R"({"schema_version":6,"synthesis_provider":"bundled","synthesis_model":"v","reranker_provider":"local"})",
       R"({"scope_thinking":{"endpoint_id":"bundled","model":"v"},)"
       R"("scope_reranker":{"endpoint_id":"local","model":""},"ai_endpoints":[]})"},
      {"version 5 with endpoints keeps its scopes",
       R"({"schema_version":5,"ai_endpoints":[],"scope_thinking":{"endpoint_id":"x","model":"y"}})",
       R"({"schema_version":8,"ai_endpoints":[],"scope_thinking":{"endpoint_id":"x","model":"y"},)"
       R"("scope_transcription":{"endpoint_id":"local","model":""}})"},
      {"version 7 only gets the version", R"({"schema_version":7,"embedding_provider":"x"})",
       R"({"schema_version":8,"embedding_provider":"x","ai_endpoints":[]})"},
      {"version 9 reads like 8", R"({"schema_version":9})", R"({"schema_version":8})"},
      {"a version that is not a number counts as old", R"({"schema_version":"8"})",
       R"({"onboarding_done":true,"embedding_provider":"none"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json document = json::parse(c.input);
    // migrate rewrites the document in place and has to run before decode. Decoding alone leaves
    // an old version number and old keys as they are, so the steps for older schemas would be
    // missed.
    migrate(document);
    const auto decoded = decode(document);
    ASSERT_TRUE(decoded) << decoded.error();
    const json got = serialize(*decoded);
    const json expected = json::parse(substitute(c.expected, home));
    // Only the members named by the row are compared, but each of those in full: a list must agree
    // in length, order and every nested key. Members that a row leaves out are not checked, and a
    // key the record lacks makes at() throw.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(got.at(key), value) << key;
  }
}

// ---- legacy mirror ----------------------------------------------------------------------------

struct MirrorCase {
  const char* what;
  std::string settings;  // members over the defaults
  std::string expected;  // members of the mirrored record
};

TEST(SettingsMirror, DerivesTheFlatKeys) {
  TempHome home;
  // One endpoint for each way the mirror can go: a remote openai service, claude, azure, a
  // loopback address, zeroentropy, and a provider written " Claude". The last one shows that
  // providers are matched exactly, since it never becomes a profile.
  const std::string endpoints =
      R"("ai_endpoints":[{"id":"o","provider":"openai","base_url":"https://api","api_key":"ok"},)"
      R"({"id":"c","name":"C","provider":"claude","base_url":"https://gw","api_key":"ck","auth_token":"ct","model":"sonnet"},)"
      R"({"id":"z","provider":"azure","base_url":"https://az","api_key":"zk","model":"gpt"},)"
      R"({"id":"l","provider":"openai","base_url":"HTTP://LOCALHOST:8768/v1","api_key":""},)"
      R"({"id":"ze","provider":"zeroentropy","api_key":"zek"},)"
      R"({"id":"bad","provider":" Claude"}])";
  // Processing picks the profile of its endpoint and falls back to the first profile: "z" gives z,
  // but "o" has no profile and gives c. Its id is taken literally, so " z" also falls back,
  // whereas thinking accepts " o " and the reranker " local". An openai endpoint on loopback is
  // mirrored as "local", whatever the case of its host. Choosing "bundled", "local" or nothing
  // changes only the provider and leaves the older model, address and key in place. A thinking
  // endpoint that does not exist changes nothing.
  const std::vector<MirrorCase> cases = {
      {"profiles from claude and azure endpoints only", "{" + endpoints + "}",
       R"({"llm_profiles":[{"id":"c","name":"C","provider":"claude","model":"sonnet",)"
       R"("anthropic_api_key":"ck","anthropic_base_url":"https://gw","anthropic_auth_token":"ct",)"
       R"("azure_endpoint":"","azure_api_key":""},{"id":"z","name":"","provider":"azure","model":"gpt",)"
       R"("anthropic_api_key":"","anthropic_base_url":"","anthropic_auth_token":"",)"
       R"("azure_endpoint":"https://az","azure_api_key":"zk"}],"default_profile":"c"})"},
      {"processing on azure", "{" + endpoints + R"(,"scope_processing":{"endpoint_id":"z"}})",
       R"({"default_profile":"z"})"},
      {"processing on an openai endpoint falls back", "{" + endpoints + R"(,"scope_processing":{"endpoint_id":"o"}})",
       R"({"default_profile":"c"})"},
      {"processing id is not trimmed", "{" + endpoints + R"(,"scope_processing":{"endpoint_id":" z"}})",
       R"({"default_profile":"c"})"},
      {"no profile endpoints", R"({"ai_endpoints":[{"id":"o","provider":"openai"}]})",
       R"({"llm_profiles":[],"default_profile":""})"},
      {"thinking on a remote endpoint",
       "{" + endpoints + R"(,"scope_thinking":{"endpoint_id":" o ","model":"gpt-x"}})",
       R"({"synthesis_provider":"openai","synthesis_endpoint":"https://api","synthesis_api_key":"ok",)"
       R"("synthesis_model":"gpt-x"})"},
      {"thinking on loopback in capitals",
       "{" + endpoints + R"(,"scope_thinking":{"endpoint_id":"l","model":"q"}})",
       R"({"synthesis_provider":"local","synthesis_endpoint":"HTTP://LOCALHOST:8768/v1"})"},
      {"thinking bundled keeps the old values",
       R"({"synthesis_provider":"openai","synthesis_model":"old","synthesis_endpoint":"https://old",)"
       R"("synthesis_api_key":"oldk","scope_thinking":{"endpoint_id":"bundled","model":"new"}})",
       R"({"synthesis_provider":"bundled","synthesis_model":"old","synthesis_endpoint":"https://old",)"
       R"("synthesis_api_key":"oldk"})"},
      {"thinking empty", R"({"synthesis_provider":"openai","synthesis_model":"m"})",
       R"({"synthesis_provider":"","synthesis_model":"m"})"},
      {"thinking on a missing endpoint changes nothing",
       R"({"synthesis_provider":"x","scope_thinking":{"endpoint_id":"gone"}})",
       R"({"synthesis_provider":"x"})"},
      {"embeddings empty give none", R"({"embedding_provider":"openai"})",
       R"({"embedding_provider":"none"})"},
      {"embeddings local keep the others",
       R"({"embedding_model":"m","embedding_api_key":"k","scope_embeddings":{"endpoint_id":"local","model":"x"}})",
       R"({"embedding_provider":"local","embedding_model":"m","embedding_api_key":"k"})"},
      {"embeddings on an endpoint",
       "{" + endpoints + R"(,"scope_embeddings":{"endpoint_id":"z","model":"te3"},"embedding_deployment":"dep"})",
       R"({"embedding_provider":"azure","embedding_endpoint":"https://az","embedding_api_key":"zk",)"
       R"("embedding_model":"te3","embedding_deployment":"dep"})"},
      {"reranker empty", R"({"reranker_provider":"local"})", R"({"reranker_provider":""})"},
      {"reranker local", R"({"scope_reranker":{"endpoint_id":" local"}})", R"({"reranker_provider":"local"})"},
      {"reranker on zeroentropy",
       "{" + endpoints + R"(,"scope_reranker":{"endpoint_id":"ze"},"reranker_url":"u"})",
       R"({"reranker_provider":"zeroentropy","reranker_api_key":"zek","reranker_url":"u"})"},
      {"reranker on another service never gets its key",
       "{" + endpoints + R"(,"scope_reranker":{"endpoint_id":"o"},"reranker_api_key":"before"})",
       R"({"reranker_provider":"","reranker_api_key":"before"})"},
      {"transcription is not mirrored", R"({"scope_transcription":{"endpoint_id":"x"}})",
       R"({"scope_transcription":{"endpoint_id":"x","model":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's members are laid over the default record, so a scope the row does not mention has
    // its default value and is mirrored as well.
    auto decoded = decode(json::parse(c.settings));
    ASSERT_TRUE(decoded) << decoded.error();
    sync_legacy_fields(*decoded);
    const json once = serialize(*decoded);
    const json expected = json::parse(c.expected);
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(once.at(key), value) << key;
    // A stored file already holds mirrored values and is mirrored again by the next save. The step
    // must therefore settle after one pass, or settings would drift from save to save without the
    // user changing anything.
    sync_legacy_fields(*decoded);
    EXPECT_EQ(serialize(*decoded), once) << "mirroring twice differs from once";
  }
}

// ---- the file ---------------------------------------------------------------------------------

mode_t file_mode(const std::filesystem::path& p) {
  // Zeroed first, so the mode is not stray memory when stat fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps the nine permission bits and drops the file type, which st_mode carries as well.
  return st.st_mode & 0777;
}

// Directory iteration has no fixed order, hence the sort. Names that begin with a dot are listed
// too, so a temporary file left behind shows up in the counts below.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsFile, FirstLoadWritesTheDefaults) {
  TempHome home;
  const auto path = settings_path();
  EXPECT_EQ(path, home.path() / "Library/Application Support/de.halvard.parloom/settings.json");
  // Without this the test would not prove that load creates the missing folders itself.
  ASSERT_FALSE(std::filesystem::exists(path.parent_path()));
  const Settings loaded = load();
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(file_mode(path), 0600u);
  const std::string text = read_file(path);
  // What load returns and what it wrote must be the same record. If they differed, the first start
  // and the second would run with different settings.
  EXPECT_EQ(text, file_text(loaded));
  EXPECT_EQ(json::parse(text).size(), 57u);
  EXPECT_EQ(json::parse(text).at("schema_version"), 8);
  EXPECT_EQ(json::parse(text).at("gbrain_profiles").at(0).at("auth_mode"), "");
  EXPECT_EQ(load().gbrain_profiles.at(0).auth_mode, "") << "the built-in empty auth_mode reads back";
}

// The data directory holds credentials and the text of every push: whoever writes the settings
// first makes it the user's alone, and one that an earlier version left open becomes so too.
TEST(SettingsFile, TheDataDirectoryIsPrivate) {
  const struct {
    const char* what;
    bool exists_open;
  } cases[] = {{"made by the first load", false}, {"left open by an earlier version", true}};
  for (const auto& c : cases) {
    // Each row gets its own home, otherwise the folder made private by the first row would still
    // be there for the second.
    TempHome home;
    const auto folder = settings_path().parent_path();
    if (c.exists_open) {
      // create_directories obeys the umask, so the mode is set explicitly afterwards to make the
      // folder open on every machine.
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0755);
      // This row goes through the writer alone, which shows that tightening an existing folder is
      // part of writing and not of load.
      ASSERT_TRUE(write_settings_file(Settings{})) << c.what;
    } else {
      load();
    }
    EXPECT_EQ(file_mode(folder), 0700u) << c.what;
  }
}

TEST(SettingsFile, LoadMigratesInMemoryAndLeavesTheFileAlone) {
  TempHome home;
  const std::vector<std::string> stored = {
      R"({"schema_version":8,"language":"fr"})",
      R"({"schema_version":4,"language":"it"})",
      R"({"schema_version":8,"llm_profiles":[],"default_profile":"other","gbrain_profiles":[],"default_gbrain":"x"})",
  };
  for (const auto& text : stored) {
    SCOPED_TRACE(text);
    // The same path is written again for each text, so every load starts from exactly the stored
    // text and nothing from the row before.
    const auto path = home.write("Library/Application Support/de.halvard.parloom/settings.json", text);
    const Settings s = load();
    // Holds for the version 4 text too: the migrated record exists only in memory until something
    // saves it.
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(s.schema_version, 8u);
    EXPECT_EQ(s.auto_push_seconds, 60u);
    ASSERT_FALSE(s.llm_profiles.empty());
    ASSERT_FALSE(s.gbrain_profiles.empty());
    // Picks out the third text, the only one of version 8 that has llm_profiles. Its lists are
    // empty and its default ids "other" and "x" name nothing, so load puts the built-in profiles
    // back and points both defaults at them.
    if (json::parse(text).at("schema_version") == 8 && json::parse(text).contains("llm_profiles")) {
      EXPECT_EQ(s.default_profile, "claude-default");
      EXPECT_EQ(s.llm_profiles.at(0).id, "claude-default");
      EXPECT_EQ(s.default_gbrain, "gbrain-default");
      EXPECT_EQ(s.gbrain_profiles.at(0).url, local_url(home));
    }
  }
}

TEST(SettingsFile, UnreadableFileIsKeptAndNeverOverwritten) {
  // Unreadable covers more than broken syntax. The text with a null language is valid JSON that
  // does not decode, 1e999 lies beyond the range of a double, and the empty file holds no value at
  // all.
  const std::vector<std::string> unreadable = {
      "{not json", R"({"language":null})", "\xFF\xFE", R"({"a":1} trailing)", "", R"({"claude_timeout":1e999})",
      // Deep enough to end a reader that goes down it recursively.
      R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text.substr(0, 40));
    TempHome home;
    const auto path = home.write("Library/Application Support/de.halvard.parloom/settings.json", text);
    const Settings s = load();
    EXPECT_EQ(reply_text(s), reply_text(Settings::defaults()));
    EXPECT_EQ(read_file(path), text) << "a load never writes over the stored file";

    // The first save after a failed load is the critical one, since the record in memory is only
    // the defaults. The old text has to be set aside before the new file takes its place.
    Settings mine = s;
    mine.language = "es";
    ASSERT_TRUE(save(mine));
    EXPECT_EQ(load().language, "es");
    std::vector<std::string> kept;
    // The end of the kept name is not predictable here, so the copy is found by its prefix.
    for (const auto& name : files_in(path.parent_path())) {
      if (name.starts_with("settings.json.unreadable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(path.parent_path() / kept[0]), text);
    EXPECT_EQ(file_mode(path.parent_path() / kept[0]), 0600u) << "the copy holds the same credentials";
    // By now the stored file is readable, so a second save adds no second copy. The two names are
    // settings.json and the copy from the first save.
    ASSERT_TRUE(save(mine));
    EXPECT_EQ(files_in(path.parent_path()).size(), 2u) << "a readable file is simply replaced";
  }
}

// The settings are read at the start: what stands at their path never holds it.
TEST(SettingsFile, ASettingsPathThatIsNoFileLoadsTheDefaultsAtOnce) {
  for (const auto kind : parloom::testing::every_kind_of_non_file()) {
    SCOPED_TRACE(parloom::testing::name_of(kind));
    TempHome home;
    parloom::testing::place_at(home.path() / "Library/Application Support/de.halvard.parloom/settings.json", kind);
    // Both sides of the comparison are computed inside the callback, and only the yes or no leaves
    // it.
    EXPECT_TRUE(parloom::testing::answers_in_a_child([] { return reply_text(load()) == reply_text(Settings::defaults()); }));
  }
}

// A newer Parloom's keys would be gone with this one's first save: that file is kept, once.
TEST(SettingsFile, AFileOfANewerSchemaIsKeptAsideBeforeTheFirstSave) {
  TempHome home;
  const std::string newer = R"({"schema_version": 9, "language": "de", "a_later_key": {"x": 1}})";
  const auto path = home.write("Library/Application Support/de.halvard.parloom/settings.json", newer);
  ::chmod(path.c_str(), 0644);
  // A higher version number does not make the file unreadable: the known key language is used as
  // stored. The unknown one is absent from the record, which is why a save would lose it.
  Settings mine = load();
  EXPECT_EQ(mine.language, "de");
  mine.language = "es";
  // Two saves in a row. The first meets version 9 and sets the file aside, the second meets the
  // version 8 file just written and must not add another copy.
  ASSERT_TRUE(save(mine));
  ASSERT_TRUE(save(mine));
  const auto names = files_in(path.parent_path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "settings.json");
  // The kept name carries the version found in the file, here 9, and a further ending that is left
  // open. The file was 0644 before, and its copy must come out as 0600.
  EXPECT_TRUE(names[1].starts_with("settings.json.schema-9-")) << names[1];
  const auto kept = path.parent_path() / names[1];
  EXPECT_EQ(read_file(kept), newer);
  EXPECT_EQ(file_mode(kept), 0600u);
  EXPECT_EQ(load().language, "es");
}

// A dotfiles set-up links the settings file in; every save must reach the linked file.
TEST(SettingsFile, ALinkedSettingsFileIsWrittenWhereItLivesAndTheLinkStays) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (relative to home) -> what it names
  };
  const std::string settings = "Library/Application Support/de.halvard.parloom/settings.json";
  // An "@" at the start stands for the home directory. The relative target climbs three levels
  // because it is resolved from the data directory that holds the link, not from home. In the
  // chain, the second link names its neighbour in dotfiles, so each hop has its own starting
  // directory.
  const std::vector<Case> cases = {
      {"absolute link", {{settings, "@/dotfiles/parloom.json"}}},
      {"relative link", {{settings, "../../../dotfiles/parloom.json"}}},
      {"chain of links", {{settings, "@/dotfiles/middle.json"}, {"dotfiles/middle.json", "parloom.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const auto real = home.write("dotfiles/parloom.json", R"({"schema_version": 8, "language": "de"})");
    ::chmod(real.c_str(), 0644);
    // Made by hand because the link has to be in place before the first load, which would
    // otherwise create the folder and a plain file in it.
    std::filesystem::create_directories(home.path() / std::filesystem::path(settings).parent_path());
    for (const auto& [link, to] : c.links) {
      const std::string named = to.starts_with('@') ? home.path().string() + to.substr(1) : to;
      std::filesystem::create_symlink(named, home.path() / link);
    }
    Settings mine = load();
    ASSERT_EQ(mine.language, "de");
    // Two rounds, because a save that replaced the link with a plain file would still read back
    // correctly through load. Checking the link and the real file after each round catches that.
    for (const char* language : {"es", "en"}) {
      mine.language = language;
      ASSERT_TRUE(save(mine));
      EXPECT_TRUE(std::filesystem::is_symlink(home.path() / settings));
      EXPECT_EQ(json::parse(read_file(real)).at("language"), language);
      EXPECT_EQ(load().language, language);
    }
    EXPECT_EQ(file_mode(real), 0600u);
    // The count follows from the row: with one link, dotfiles holds only parloom.json, and with
    // the chain it holds middle.json and parloom.json. Anything more would be a temporary file
    // written next to the target.
    EXPECT_EQ(files_in(home.path() / "dotfiles").size(), c.links.size()) << "no temporary file is left";
  }
}

TEST(SettingsFile, InterruptedWriteLosesNothing) {
  TempHome home;
  Settings s = load();
  s.language = "de";
  ASSERT_TRUE(save(s));
  const auto dir = settings_path().parent_path();
  // What a crash between writing the new file and renaming it leaves behind.
  const auto stray = home.write(dir.lexically_relative(home.path()) / ".settings.json.tmp-Ab12Cd",
                                R"({"schema_version":8,"lang)");
  // The half-written text sits under the temporary name, so load does not look at it and still
  // finds the last complete save.
  EXPECT_EQ(load().language, "de");
  s.language = "en";
  ASSERT_TRUE(save(s));
  EXPECT_EQ(load().language, "en");
  // The next save clears the leftover away. It may hold the same credentials as the settings, and
  // without the clearing each crash would leave another one.
  EXPECT_FALSE(std::filesystem::exists(stray));
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"settings.json"});
}

TEST(SettingsFile, ConcurrentSavesAndLoadsNeverSeeAPartialFile) {
  TempHome home;
  Settings base = load();
  // The marker tells a real load from a failed one: an unreadable file makes load answer with the
  // defaults, and those do not have this address.
  base.digest_webhook_url = "https://marker";
  // Long enough that a torn write would be visible.
  base.draft_templates.assign(200, DraftTemplate{"id", "label", std::string(500, 'x')});
  ASSERT_TRUE(save(base));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> loads{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // shared by reference and must outlive the threads, so it is declared before them.
    threads.emplace_back([&, t] {
      Settings mine = base;
      mine.language = "lang-" + std::to_string(t);
      while (!stop) {
        // Even numbers save and odd ones load, which gives four writers and four readers for the
        // whole time.
        if (t % 2 == 0) {
          if (!save(mine)) ++bad;
        } else {
          const Settings seen = load();
          ++loads;
          if (seen.digest_webhook_url != "https://marker" || seen.draft_templates.size() != 200) ++bad;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  // Clearing the vector destroys the threads, which joins them. stop has to be set before that,
  // since the loops look at nothing else and the join would wait forever.
  threads.clear();
  EXPECT_EQ(bad, 0);
  // If no load had taken place, the zero above would prove nothing.
  EXPECT_GT(loads, 0);
}

TEST(SettingsFile, UpdatesFromManyThreadsLoseNoChange) {
  TempHome home;
  Settings base;
  base.language = "fr";
  ASSERT_TRUE(write_settings_file(base));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        const auto label = std::to_string(t) + "-" + std::to_string(i);
        // Reading, changing and writing have to count as one step. If two threads read the same
        // list and each wrote its own version, one label would vanish, and the total of 4 times 10
        // below would not reach 40.
        const auto updated = update([&](Settings& s) { s.question_templates.push_back({label, "?"}); });
        EXPECT_TRUE(updated);
      }
    });
  }
  // Joins all four threads, so the load below sees every update finished.
  threads.clear();
  const Settings after = load();
  EXPECT_EQ(after.language, "fr") << "what the change leaves alone stays";
  EXPECT_EQ(after.question_templates.size(), 40u);

  // Without a file the change starts from the defaults.
  std::filesystem::remove(settings_path());
  const auto fresh = update([](Settings& s) { s.auto_push_seconds = 5; });
  ASSERT_TRUE(fresh);
  // The single watch folder is the default inbox, which shows that the change was applied to the
  // default record.
  EXPECT_EQ(fresh->watch_folders.size(), 1u);
  EXPECT_EQ(load().auto_push_seconds, 5u);
}

// The runtime probe held open by the test: a home where GBrain runs on the legacy Bun, so the URL
// of the built-in knowledge base needs npm's prefix, and the npm stand-in answers only once the
// test closes the pipe it opened.
class HeldProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path stand_ins = PARLOOM_SOURCE_DIR "/stand-ins/bin";
    std::filesystem::create_directories(home_.path() / "tools");
    std::filesystem::create_directories(legacy_bun_.parent_path());
    // Only node and npm are placed among the tools. Bun is linked at its legacy path alone, which
    // is the condition for the URL that needs npm's prefix.
    for (const char* tool : {"node", "npm"}) std::filesystem::create_symlink(stand_ins / tool, home_.path() / "tools" / tool);
    std::filesystem::create_symlink(stand_ins / "bun", legacy_bun_);
    ASSERT_EQ(::mkfifo(hold_.c_str(), 0600), 0);
    env_.set("PARLOOM_TOOLS_DIR", (home_.path() / "tools").string());
    env_.set("PARLOOM_STANDIN_NPM_PREFIX", (home_.path() / "npm").string());
    env_.set("PARLOOM_STANDIN_NPM_HOLD", hold_.string());
    // The probe is set for the whole process, not for this home, so TearDown has to take it out
    // again or later tests would run it too.
    set_local_url_probe(onboarding::local_brain_url);
  }
  void TearDown() override { set_local_url_probe(nullptr); }
  // The write end of the pipe, once the probe has opened it (-1 after half a minute without).
  int wait_for_the_probe() const {
    // 1500 rounds of 20 milliseconds make the half minute.
    for (int i = 0; i < 1500; ++i) {
      // Opening a pipe for writing without blocking fails with ENXIO as long as nobody reads from
      // it. Success therefore means that the probe has started and is waiting, and any other error
      // ends the wait at once.
      const int fd = ::open(hold_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0 || errno != ENXIO) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  std::string probed_url() const {
    return "stdio:" + legacy_bun_.string() + " " + (home_.path() / "npm/lib/node_modules/gbrain/src/cli.ts").string() +
           " serve";
  }

  // The order of these members matters. The two paths at the end are built from home_, so it has
  // to be initialised before them, and env_ is put back before the home goes away.
  TempHome home_;
  parloom::testing::ScopedEnv env_;
  std::filesystem::path legacy_bun_ = home_.path() / ".parloom/bun-legacy/bin/bun";
  std::filesystem::path hold_ = home_.path() / "probe-hold";
};

TEST_F(HeldProbe, ASaveFromTheUiThreadNeverWaitsForAnUpdatesProbe) {
  // Absent keys take the defaults, so the update has to probe for the built-in knowledge base.
  parloom::testing::write_settings(home_, {{"schema_version", 8}, {"language", "fr"}});
  // Runs on a thread of its own, because update stays inside the probe until this test closes the
  // pipe.
  auto updating = std::async(std::launch::async, [] { return update([](Settings& s) { s.auto_push_seconds = 5; }); });
  // Once this returns, the update is known to be in the middle of its probe. Without that the save
  // could come first, and the test would pass without having tested anything.
  const int probe = wait_for_the_probe();
  ASSERT_GE(probe, 0) << "the update's probe never started";

  parloom::testing::CommandHarness harness;
  Settings page;
  page.language = "it";
  // The page sends a complete record, so the save itself has no absent keys to fill and no reason
  // to probe.
  const auto saved = harness.call("save_settings", json{{"settings", json::parse(reply_text(page))}});
  EXPECT_TRUE(saved) << saved.error();
  // Waiting zero seconds only asks for the state. A timeout means the update is still held, so the
  // save finished while the probe was open.
  EXPECT_EQ(updating.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the save had to wait until the probe was over";

  ::close(probe);
  const auto updated = updating.get();
  ASSERT_TRUE(updated) << updated.error();
  // The stored file must unite both writers: the language from the save, the seconds from the
  // update, and the URL from the probe that finished last. Had the update written the record it
  // read at its start, the language would be "fr" again.
  const json stored = json::parse(read_file(settings_path()));
  EXPECT_EQ(stored.at("language"), "it") << "the update read the file again after its probe";
  EXPECT_EQ(stored.at("auto_push_seconds"), 5);
  EXPECT_EQ(stored.at("gbrain_profiles").at(0).at("url"), probed_url());
}

TEST(SettingsFile, SaveStoresTheCurrentSchemaWithTheMirror) {
  TempHome home;
  // decode leaves the version at 3 and the flat embedding keys at their defaults, so whatever the
  // stored file shows beyond that was added by save.
  auto record = decode(json::parse(
      R"({"schema_version":3,"ai_endpoints":[{"id":"e","provider":"openai","base_url":"https://x","api_key":"k"}],)"
      R"("scope_embeddings":{"endpoint_id":"e","model":"m"}})"));
  ASSERT_TRUE(record);
  ASSERT_TRUE(save(*record));
  const json stored = json::parse(read_file(settings_path()));
  EXPECT_EQ(stored.at("schema_version"), 8);
  EXPECT_EQ(stored.at("embedding_provider"), "openai");
  EXPECT_EQ(stored.at("embedding_model"), "m");
  // The only endpoint is an openai one, and profiles are made from claude and azure endpoints
  // alone, so the default profile is gone as well.
  EXPECT_EQ(stored.at("llm_profiles"), json::array());
  EXPECT_EQ(file_mode(settings_path()), 0600u);
}

TEST(SettingsFile, WriteFailureIsReported) {
  TempHome home;
  // A file where the data directory's parent should be.
  home.write("Library/Application Support", "not a folder");
  // A folder cannot be created below a plain file, so the write fails before any settings file
  // exists. Only the presence of a message is checked, as its wording comes from elsewhere.
  const auto result = write_settings_file(Settings{});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

TEST(SettingsFile, AnUnreadableFileThatCannotBeKeptIsNotReplaced) {
  TempHome home;
  // A home so deep that the settings file and the writer's temporary file still have a valid
  // path, while the name that would keep the unreadable file aside is too long for the system.
  const std::size_t settings_suffix =
      std::string("/Library/Application Support/de.halvard.parloom/settings.json").size();
  std::string deep = home.path().string();
  // Lengthens the home until the settings path has exactly 4075 characters. With 3800 so far, the
  // first round adds a slash and 200 letters for 4001, and the second a slash and 73 for 4075. The
  // 200 keeps each folder name within the usual limit of 255. A temporary name like
  // .settings.json.tmp-Ab12Cd is 12 characters longer than settings.json and still fits Linux's
  // limit of 4095, but the name of the kept copy does not.
  while (deep.size() + settings_suffix < 4075) {
    deep += "/" + std::string(std::min<std::size_t>(200, 4075 - settings_suffix - deep.size() - 1), 'd');
  }
  ::setenv("HOME", deep.c_str(), 1);
  const auto path = settings_path();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{not json";

  Settings mine;
  mine.language = "es";
  // The save must fail as a whole. Going on without the copy would destroy the only version of
  // what the user had stored.
  EXPECT_EQ(save(mine), std::unexpected(std::string("File name too long")));
  EXPECT_EQ(read_file(path), "{not json");
}

TEST(SettingsFile, RefreshTouchesOnlyTheBuiltInLocalProfile) {
  TempHome home;
  const std::string now = local_url(home);
  struct Case {
    const char* what;
    std::string default_gbrain;
    std::vector<GbrainProfile> profiles;
    std::vector<std::string> urls_after;
  };
  const GbrainProfile remote{"gbrain-default", "", "https://server", "", "", "", "", "", "", false};
  const GbrainProfile stale{"gbrain-default", "", " stdio:/old/gbrain serve", "", "", "", "", "", "", false};
  const GbrainProfile other{"other", "", "stdio:/other serve", "", "", "", "", "", "", false};
  // A profile is refreshed when its id is the built-in one, that id is also the default, and its
  // URL starts with stdio: after any leading blank. A server under the same id is passed over, and
  // the search goes on to the local entry behind it. With two matching entries only the first
  // changes.
  const std::vector<Case> cases = {
      {"stale local url", "gbrain-default", {other, stale}, {"stdio:/other serve", now}},
      {"server first, then local", "gbrain-default", {remote, stale}, {"https://server", now}},
      {"another default", "other", {stale}, {" stdio:/old/gbrain serve"}},
      {"only the first local one", "gbrain-default", {stale, stale}, {now, " stdio:/old/gbrain serve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    s.default_gbrain = c.default_gbrain;
    s.gbrain_profiles = c.profiles;
    // The fresh URL is worked out by the caller and handed in, so the refresh itself only compares
    // and assigns.
    refresh_default_gbrain_url(s, default_local_url());
    std::vector<std::string> urls;
    for (const auto& p : s.gbrain_profiles) urls.push_back(p.url);
    EXPECT_EQ(urls, c.urls_after);
  }
}

TEST(SettingsPaths, RelativeWithoutHome) {
  TempHome home;
  ::unsetenv("HOME");
  // Without HOME the paths become relative to the working directory instead of starting at the
  // root. The cache kind shares the folder of the settings file.
  EXPECT_EQ(paths::dir(paths::DirKind::Cache), "Library/Application Support/de.halvard.parloom");
  EXPECT_EQ(paths::log_file(), "Library/Logs/ferryDock.log");
  // The inbox behaves differently from the paths above: the slash is part of what is appended, so
  // an empty home gives a path at the root.
  EXPECT_EQ(Settings::defaults().watch_folders.at(0).path, "/Parloom Inbox");
  ::setenv("HOME", (home.path().string() + "/\xFF\xFE").c_str(), 1);
  // The bytes FF FE are not valid UTF-8 and could not be stored in a JSON string, so such a HOME
  // is treated as if it were unset.
  EXPECT_EQ(Settings::defaults().watch_folders.at(0).path, "/Parloom Inbox") << "HOME is not text";
}

// ---- the two commands -------------------------------------------------------------------------

TEST(SettingsCommands, GetAndSave) {
  TempHome home;
  parloom::testing::CommandHarness harness;
  const auto call = [&](const std::string& name, const std::string& args) {
    return harness.call_text(name, args);
  };
  const auto got = call("get_settings", "{}");
  ASSERT_TRUE(got) << got.error();
  // Compared as text, so the command must keep the declaration order of the keys as well as their
  // values.
  EXPECT_EQ(core::to_json_text(*got), reply_text(load()));

  // Plays the page's part: it sends back the whole record it was given, with one real change, an
  // old version number and a key the record does not know. The save has to keep the first and
  // correct the other two.
  json changed = json::parse(core::to_json_text(*got));
  changed["language"] = "it";
  changed["schema_version"] = 3;
  changed["stale_key"] = 1;
  const auto saved = call("save_settings", json{{"settings", changed}}.dump());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());
  const json stored = json::parse(read_file(settings_path()));
  EXPECT_EQ(stored.at("language"), "it");
  EXPECT_EQ(stored.at("schema_version"), 8);
  EXPECT_FALSE(stored.contains("stale_key"));

  // A record that leaves keys out: their defaults are had without a child on the UI thread, and
  // the built-in knowledge base comes with the next load.
  const auto children = core::spawned_processes();
  // A record with one key, so all the others are absent. For a plain update that would lead to the
  // probe, but this command must not start a process.
  ASSERT_TRUE(call("save_settings", R"({"settings":{"language":"pt"}})"));
  EXPECT_EQ(core::spawned_processes(), children);
  const Settings reloaded = load();
  EXPECT_EQ(reloaded.language, "pt");
  // The built-in profile was not part of what the page sent. load adds it with its URL, and the
  // chosen language is still there.
  EXPECT_EQ(reloaded.gbrain_profiles.at(0).url, local_url(home));
  EXPECT_EQ(reloaded.watch_folders.at(0).path, home.path().string() + "/Parloom Inbox");

  // Taken right before the two refused calls, so the comparison at the end covers exactly those.
  const std::string before = read_file(settings_path());
  // The two refusals differ in kind: here the argument is missing altogether, below it is present
  // but does not decode, and the message then names the command, the argument and the place inside
  // it.
  EXPECT_EQ(call("save_settings", "{}").error(), "command save_settings missing required key settings");
  EXPECT_EQ(call("save_settings", R"({"settings":{"language":null}})").error(),
            "invalid args `settings` for command `save_settings`: invalid type: null, expected a "
            "string at language");
  EXPECT_EQ(read_file(settings_path()), before) << "a refused save writes nothing";
}

}  // namespace
}  // namespace parloom::settings
