// The user's settings: the record, its nested records, the settings file and its migrations, the
// flat legacy keys derived from the AI endpoints and scopes, and the environment and command line
// of every engine run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/environment.h"
#include "core/ipc.h"
#include "core/process.h"
#include "core/record_codec.h"

namespace parloom::settings {

inline constexpr std::uint32_t current_schema = 8;

// One knowledge base, local ("stdio:" URL) or on a GBrain server.
struct GbrainProfile {
  std::string id;
  std::string name;
  std::string url;
  std::string token;
  std::string anthropic_api_key;
  std::string auth_mode = "api_key";
  std::string oauth_client_id;
  std::string oauth_client_secret_ref;
  std::string oauth_token_endpoint;
  bool allow_self_signed = false;
};

// The flat form of a document-processing service, derived from the endpoints.
struct LlmProfile {
  std::string id;
  std::string name;
  std::string provider;
  std::string model;
  std::string anthropic_api_key;
  std::string anthropic_base_url;
  std::string anthropic_auth_token;
  std::string azure_endpoint;
  std::string azure_api_key;
};

// One AI service with its address and credentials.
struct AiEndpoint {
  std::string id;
  std::string name;
  std::string provider;
  std::string base_url;
  std::string api_key;
  std::string auth_token;
  std::string model;
};

// Which service and model serve one use of AI; "local" and "bundled" name Parloom's own servers.
struct ScopeBinding {
  std::string endpoint_id;
  std::string model;
};

struct WatchFolder {
  std::string path;
  bool auto_push = false;
  std::string gbrain_profile;
};

struct FiletypeRule {
  std::string suffixes;
  std::string profile;
};

struct QuestionTemplate {
  std::string label;
  std::string question;
};

struct DraftTemplate {
  std::string id;
  std::string label;
  std::string body;
};

struct ScheduledReport {
  std::string id;
  std::string label;
  std::string question;
  std::string frequency;
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  bool enabled = false;
  std::string webhook_url;
  std::string kind;
};

// Every user setting. A default-constructed value holds the constant defaults; the three lists
// whose defaults depend on the machine (the built-in knowledge base, Claude profile and inbox)
// are filled by Settings::defaults().
struct Settings {
  std::uint32_t schema_version = current_schema;
  std::vector<GbrainProfile> gbrain_profiles;
  std::string default_gbrain = "gbrain-default";
  std::vector<LlmProfile> llm_profiles;
  std::string default_profile = "claude-default";
  std::vector<FiletypeRule> filetype_rules;
  std::uint32_t claude_timeout = 600;
  bool auto_push_enabled = true;
  std::uint32_t auto_push_seconds = 60;
  bool onboarding_done = false;
  std::string language = "system";
  std::vector<WatchFolder> watch_folders;
  std::vector<QuestionTemplate> question_templates;
  std::vector<DraftTemplate> draft_templates;
  bool dream_cycle_enabled = false;
  bool digest_enabled = false;
  bool anomalies_enabled = true;
  std::string digest_frequency = "weekly";
  bool digest_include_contradictions = true;
  bool digest_include_followups = true;
  std::string digest_webhook_url;
  std::string local_embedding_model;
  std::string embedding_provider;
  std::string embedding_model;
  std::string embedding_api_key;
  std::string embedding_endpoint;
  std::string embedding_deployment;
  std::uint32_t embedding_dimensions = 0;
  bool mcp_http_enabled = true;
  std::uint16_t mcp_http_port = 8765;
  bool mcp_http_auth_enabled = false;
  std::string mcp_http_token;
  std::string mcp_http_token_label;
  std::string mcp_http_bind_mode = "localhost";
  std::string mcp_http_bind_address;
  bool context_chip_enabled = false;
  std::string context_chip_shortcut = "ctrl+alt+c";
  bool mcp_context_tool_enabled = false;
  bool context_agent_enabled = false;
  std::uint32_t context_agent_interval = 3;
  std::vector<std::string> context_agent_blacklist = {
      "com.1password.1password", "com.agilebits.onepassword7", "com.bitwarden.desktop",
      "org.keepassxc.keepassxc", "com.apple.Passwords",       "com.apple.keychainaccess"};
  std::string synthesis_provider;
  std::string synthesis_model;
  std::string synthesis_api_key;
  std::string synthesis_endpoint;
  std::string reranker_provider;
  std::string reranker_api_key;
  std::string reranker_url;
  bool facts_extraction_enabled = false;
  bool local_search_offer_dismissed = false;
  std::vector<ScheduledReport> scheduled_reports;
  std::vector<AiEndpoint> ai_endpoints;
  ScopeBinding scope_processing;
  ScopeBinding scope_thinking;
  ScopeBinding scope_embeddings;
  ScopeBinding scope_reranker;
  ScopeBinding scope_transcription{"local", ""};

  // The default record. Probes the local GBrain runtime for the built-in knowledge base's URL.
  static Settings defaults();
};

// The built-in records.
GbrainProfile default_gbrain_profile();
LlmProfile default_claude_profile();
std::string default_auth_mode();
std::string default_weekly();
// The "stdio:" URL of the local GBrain for the machine as it is now, as the local runtime probe
// gives it.
std::string default_local_url();
// The probe that knows the local GBrain runtime is the local AI set-up's: the application hands it
// in at start-up, before any settings are read. Without one the URL is the home folder's GBrain
// command, which is what the probe gives on every runtime but the legacy Bun.
using LocalUrlProbe = std::function<std::string()>;
void set_local_url_probe(LocalUrlProbe probe);

// Reading and writing the record as JSON.
std::expected<Settings, std::string> decode(const nlohmann::json& value);
// The same read for the UI thread, which never waits for a child: it never probes, so a value
// without `gbrain_profiles` gives an empty list, which every load fills with the built-in
// knowledge base at the URL probed then.
std::expected<Settings, std::string> decode_without_probe(const nlohmann::json& value);
nlohmann::ordered_json encode(const Settings& settings);  // declaration order
nlohmann::json serialize(const Settings& settings);       // members sorted by key
std::string file_text(const Settings& settings);          // the settings file's layout
std::string reply_text(const Settings& settings);         // compact, declaration order

std::filesystem::path settings_path();

// The current settings, read anew; never fails. Writes the defaults when there is no file.
Settings load();
// The same read for callers on the UI thread, which must never wait for a child: it never probes
// the machine, so where the record would need the built-in knowledge base's URL it holds
// `unprobed_local_url` instead, and it writes nothing. For readers of other fields only.
inline constexpr std::string_view unprobed_local_url = "stdio:";
Settings load_without_probe();
// The first-start record, written to disk (a failed write is ignored).
Settings fresh_defaults_now();
// Load, change and write as one step under the writer lock, so that a save made while `change`
// works is never overwritten by an older copy. The record as written, or the system's error text.
// No child runs under the lock: a probe the stored file needs runs before it is taken, and
// `change` must start none either.
std::expected<Settings, std::string> update(const std::function<void(Settings&)>& change);
// Replaces the settings file with `settings`; the system's error text on failure.
std::expected<void, std::string> write_settings_file(const Settings& settings);
// Brings the URL of the built-in local knowledge base up to date with `current_url`
// (default_local_url, probed before an update takes the writer lock); writes nothing.
void refresh_default_gbrain_url(Settings& settings, std::string_view current_url);

// Migrations of an older settings document to the current form, in memory.
void migrate(nlohmann::json& document);
void migrate_v0_to_profiles(nlohmann::json& document);
void migrate_v6_to_endpoints(nlohmann::json& document);
std::optional<std::string> find_endpoint_dedup(const nlohmann::json& endpoints,
                                               const std::optional<std::string>& provider,
                                               const std::string& base_url,
                                               const std::string& api_key);

// Whether a base URL points at this machine: its lower-cased text names a loopback host.
bool names_loopback(std::string_view url);

// Derives the flat AI keys and the LLM profiles from the endpoints and scopes, in place.
void sync_legacy_fields(Settings& settings);

// What save_settings does with a decoded record: schema 8, the legacy mirror, the write.
std::expected<void, std::string> save(Settings settings);

// ---- environment of engine and GBrain runs ----------------------------------------------------

using core::EnvPairs;

// Appends (name, trimmed value) when the trimmed value is not empty.
void put(EnvPairs& pairs, std::string name, std::string_view value);

// The port of Parloom's own server that runs with these settings are sent to, by what it serves:
// embeddings (`embedding_provider` "local"), reranking ("local" without a URL of the user's) and
// answers (`synthesis_provider` "bundled"); none where the settings send them elsewhere.
std::optional<std::uint16_t> own_embedding_port(const Settings& settings);
std::optional<std::uint16_t> own_reranker_port(const Settings& settings);
std::optional<std::uint16_t> own_answering_port(const Settings& settings);

// The environment of an engine or GBrain run: its pairs, and the ports of Parloom's own servers
// whose addresses they give it, which must stay ours for as long as it runs.
struct RunPairs {
  EnvPairs pairs;
  std::vector<std::uint16_t> own_ports;
  bool operator==(const RunPairs&) const = default;
};

// The environment of an engine or GBrain run, or why the run must not start: an address of
// Parloom's own servers goes into it only while no other program holds that port, and otherwise
// the run is refused with the port-taken text of the first such port.
using RunEnv = std::expected<RunPairs, std::string>;

// Applies the pairs to `launch`'s environment (set already) and lets the run go on only while the
// ports of ours they name stay so: once another program holds one, the run's group is ended, and
// it fails with the port-taken text.
void apply_run_env(core::ProcessSpec& launch, const RunPairs& env);

RunEnv env_for_gbrain(const Settings& settings, std::string_view gbrain_id);
// Whether a knowledge-base profile of that id exists (the fallbacks of env_for_gbrain aside).
bool has_gbrain_profile(const Settings& settings, std::string_view gbrain_id);
// The knowledge base a change goes to: the named profile, or for an empty (or blank) id the one
// the default resolves to (the first profile when `default_gbrain` names none). A change must
// never land in another base than the one it names, so an id that is no longer configured is
// refused with "Brain-Profil nicht gefunden: {id}".
std::expected<std::string, std::string> change_target(const Settings& settings, std::string_view gbrain_id);
RunEnv env_for_file_targeted(const Settings& settings, const std::filesystem::path& path,
                             std::string_view gbrain_id);
// The first LLM profile of that id; none when no profile has it.
const LlmProfile* llm_profile_by_id(const Settings& settings, std::string_view id);
EnvPairs profile_env(const LlmProfile& profile);
// profile_env after pairs that may already carry another profile's Anthropic values: for a
// non-Azure profile those three variables then come from this profile alone, and any it leaves
// empty is removed, so one profile's key never reaches another profile's gateway.
void append_profile_env(EnvPairs& pairs, const LlmProfile& profile);
RunEnv embedding_env(const Settings& settings);
std::optional<LlmProfile> resolve_profile(const Settings& settings,
                                          const std::filesystem::path& path);
std::string embedding_model_name(const Settings& settings);
std::uint32_t embedding_dims_for(const Settings& settings);
std::optional<std::string> embedding_model_arg(const Settings& settings);
std::optional<std::string> reranker_model_arg(const Settings& settings);
std::optional<std::string> synthesis_model_arg(const Settings& settings);
// The OPENAI_BASE_URL for an OpenAI-compatible synthesis endpoint ("" for none).
std::string normalize_base_url(std::string_view endpoint);

// ---- how every engine run is built: no other module knows where the engine lives -------------

// The PATH for child tools. A GUI-started app inherits a bare PATH that misses Homebrew and
// per-user installs, so those folders go in front: "/opt/homebrew/bin:/usr/local/bin:", the home
// folder's ".local/bin", ":", then the inherited PATH, or "/usr/bin:/bin:/usr/sbin:/sbin" when
// that is unset or empty. Nothing is deduplicated; with HOME unset the ".local/bin" part is
// relative. With the tool resolver's override folder set, that folder takes the place of the
// two package-manager folders.
std::string build_path_env();

// FERRYDOCK_PYTHON as it stands, else the bundle's python/bin/python3, else "python3".
std::string python_path(const core::AppHandle& app);
// FERRYDOCK_SCRIPT as it stands, else the bundle's ferry_dock.py, else the developer checkout.
std::string script_path(const core::AppHandle& app);

// An engine run without its flag: argv = interpreter and the script's absolute path, the script's
// folder as working directory (none for a bare file name), the inherited environment with PATH,
// PYTHONUTF8=1 and PARLOOM_BUNDLE_ID set and PYTHONHOME and PYTHONPATH removed. Callers append the
// flag and its arguments, choose the streams and apply their pairs.
core::ProcessSpec engine_command(const core::AppHandle& app);

// The error of a run that ran out of time.
std::string timeout_text(std::chrono::milliseconds limit);

// ---- the two checks of the settings page ------------------------------------------------------

// Runs the engine once with a check flag: the trimmed stdout on success; otherwise the trimmed
// stderr, or stdout when stderr is empty; the system's text when it cannot start; the port-taken
// text when another program took a port of ours that it was sent to.
std::expected<std::string, std::string> run_check(const core::AppHandle& app, const RunPairs& pairs,
                                                  std::string_view flag,
                                                  std::chrono::milliseconds limit);
std::expected<std::string, std::string> test_connection(const core::AppHandle& app,
                                                        Settings settings,
                                                        std::string_view gbrain_id);
std::expected<std::string, std::string> test_ai(const core::AppHandle& app, Settings settings,
                                                std::string_view profile_id);

// The commands get_settings, save_settings, test_connection and test_ai.
std::vector<core::ipc::Command> commands();

}  // namespace parloom::settings

namespace parloom::core::codec {

namespace settings = ::parloom::settings;

template <>
struct RecordFields<settings::GbrainProfile> {
  static constexpr std::string_view name = "GbrainProfile";
  static constexpr auto fields = std::tuple{
      field("id", &settings::GbrainProfile::id),
      field("name", &settings::GbrainProfile::name),
      field("url", &settings::GbrainProfile::url),
      field("token", &settings::GbrainProfile::token),
      field("anthropic_api_key", &settings::GbrainProfile::anthropic_api_key),
      field("auth_mode", &settings::GbrainProfile::auth_mode),
      field("oauth_client_id", &settings::GbrainProfile::oauth_client_id),
      field("oauth_client_secret_ref", &settings::GbrainProfile::oauth_client_secret_ref),
      field("oauth_token_endpoint", &settings::GbrainProfile::oauth_token_endpoint),
      field("allow_self_signed", &settings::GbrainProfile::allow_self_signed),
  };
};

template <>
struct RecordFields<settings::LlmProfile> {
  static constexpr std::string_view name = "LlmProfile";
  static constexpr auto fields = std::tuple{
      field("id", &settings::LlmProfile::id),
      field("name", &settings::LlmProfile::name),
      field("provider", &settings::LlmProfile::provider),
      field("model", &settings::LlmProfile::model),
      field("anthropic_api_key", &settings::LlmProfile::anthropic_api_key),
      field("anthropic_base_url", &settings::LlmProfile::anthropic_base_url),
      field("anthropic_auth_token", &settings::LlmProfile::anthropic_auth_token),
      field("azure_endpoint", &settings::LlmProfile::azure_endpoint),
      field("azure_api_key", &settings::LlmProfile::azure_api_key),
  };
};

template <>
struct RecordFields<settings::AiEndpoint> {
  static constexpr std::string_view name = "AiEndpoint";
  static constexpr auto fields = std::tuple{
      field("id", &settings::AiEndpoint::id),           field("name", &settings::AiEndpoint::name),
      field("provider", &settings::AiEndpoint::provider), field("base_url", &settings::AiEndpoint::base_url),
      field("api_key", &settings::AiEndpoint::api_key), field("auth_token", &settings::AiEndpoint::auth_token),
      field("model", &settings::AiEndpoint::model),
  };
};

template <>
struct RecordFields<settings::ScopeBinding> {
  static constexpr std::string_view name = "ScopeBinding";
  static constexpr auto fields = std::tuple{
      field("endpoint_id", &settings::ScopeBinding::endpoint_id),
      field("model", &settings::ScopeBinding::model),
  };
};

template <>
struct RecordFields<settings::WatchFolder> {
  static constexpr std::string_view name = "WatchFolder";
  static constexpr auto fields = std::tuple{
      field("path", &settings::WatchFolder::path),
      field("auto_push", &settings::WatchFolder::auto_push),
      field("gbrain_profile", &settings::WatchFolder::gbrain_profile),
  };
};

template <>
struct RecordFields<settings::FiletypeRule> {
  static constexpr std::string_view name = "FiletypeRule";
  static constexpr auto fields = std::tuple{
      field("suffixes", &settings::FiletypeRule::suffixes),
      field("profile", &settings::FiletypeRule::profile),
  };
};

template <>
struct RecordFields<settings::QuestionTemplate> {
  static constexpr std::string_view name = "QuestionTemplate";
  static constexpr auto fields = std::tuple{
      field("label", &settings::QuestionTemplate::label),
      field("question", &settings::QuestionTemplate::question),
  };
};

template <>
struct RecordFields<settings::DraftTemplate> {
  static constexpr std::string_view name = "DraftTemplate";
  static constexpr auto fields = std::tuple{
      field("id", &settings::DraftTemplate::id),
      field("label", &settings::DraftTemplate::label),
      field("body", &settings::DraftTemplate::body),
  };
};

template <>
struct RecordFields<settings::ScheduledReport> {
  static constexpr std::string_view name = "ScheduledReport";
  static constexpr auto fields = std::tuple{
      field("id", &settings::ScheduledReport::id),
      field("label", &settings::ScheduledReport::label),
      field("question", &settings::ScheduledReport::question),
      field("frequency", &settings::ScheduledReport::frequency),
      field("weekday", &settings::ScheduledReport::weekday),
      field("hour", &settings::ScheduledReport::hour),
      field("enabled", &settings::ScheduledReport::enabled),
      field("webhook_url", &settings::ScheduledReport::webhook_url),
      field("kind", &settings::ScheduledReport::kind),
  };
};

template <>
struct RecordFields<settings::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("schema_version", &settings::Settings::schema_version),
      field("gbrain_profiles", &settings::Settings::gbrain_profiles),
      field("default_gbrain", &settings::Settings::default_gbrain),
      field("llm_profiles", &settings::Settings::llm_profiles),
      field("default_profile", &settings::Settings::default_profile),
      field("filetype_rules", &settings::Settings::filetype_rules),
      field("claude_timeout", &settings::Settings::claude_timeout),
      field("auto_push_enabled", &settings::Settings::auto_push_enabled),
      field("auto_push_seconds", &settings::Settings::auto_push_seconds),
      field("onboarding_done", &settings::Settings::onboarding_done),
      field("language", &settings::Settings::language),
      field("watch_folders", &settings::Settings::watch_folders),
      field("question_templates", &settings::Settings::question_templates),
      field("draft_templates", &settings::Settings::draft_templates),
      field("dream_cycle_enabled", &settings::Settings::dream_cycle_enabled),
      field("digest_enabled", &settings::Settings::digest_enabled),
      field("anomalies_enabled", &settings::Settings::anomalies_enabled),
      field("digest_frequency", &settings::Settings::digest_frequency),
      field("digest_include_contradictions", &settings::Settings::digest_include_contradictions),
      field("digest_include_followups", &settings::Settings::digest_include_followups),
      field("digest_webhook_url", &settings::Settings::digest_webhook_url),
      field("local_embedding_model", &settings::Settings::local_embedding_model),
      field("embedding_provider", &settings::Settings::embedding_provider),
      field("embedding_model", &settings::Settings::embedding_model),
      field("embedding_api_key", &settings::Settings::embedding_api_key),
      field("embedding_endpoint", &settings::Settings::embedding_endpoint),
      field("embedding_deployment", &settings::Settings::embedding_deployment),
      field("embedding_dimensions", &settings::Settings::embedding_dimensions),
      field("mcp_http_enabled", &settings::Settings::mcp_http_enabled),
      field("mcp_http_port", &settings::Settings::mcp_http_port),
      field("mcp_http_auth_enabled", &settings::Settings::mcp_http_auth_enabled),
      field("mcp_http_token", &settings::Settings::mcp_http_token),
      field("mcp_http_token_label", &settings::Settings::mcp_http_token_label),
      field("mcp_http_bind_mode", &settings::Settings::mcp_http_bind_mode),
      field("mcp_http_bind_address", &settings::Settings::mcp_http_bind_address),
      field("context_chip_enabled", &settings::Settings::context_chip_enabled),
      field("context_chip_shortcut", &settings::Settings::context_chip_shortcut),
      field("mcp_context_tool_enabled", &settings::Settings::mcp_context_tool_enabled),
      field("context_agent_enabled", &settings::Settings::context_agent_enabled),
      field("context_agent_interval", &settings::Settings::context_agent_interval),
      field("context_agent_blacklist", &settings::Settings::context_agent_blacklist),
      field("synthesis_provider", &settings::Settings::synthesis_provider),
      field("synthesis_model", &settings::Settings::synthesis_model),
      field("synthesis_api_key", &settings::Settings::synthesis_api_key),
      field("synthesis_endpoint", &settings::Settings::synthesis_endpoint),
      field("reranker_provider", &settings::Settings::reranker_provider),
      field("reranker_api_key", &settings::Settings::reranker_api_key),
      field("reranker_url", &settings::Settings::reranker_url),
      field("facts_extraction_enabled", &settings::Settings::facts_extraction_enabled),
      field("local_search_offer_dismissed", &settings::Settings::local_search_offer_dismissed),
      field("scheduled_reports", &settings::Settings::scheduled_reports),
      field("ai_endpoints", &settings::Settings::ai_endpoints),
      field("scope_processing", &settings::Settings::scope_processing),
      field("scope_thinking", &settings::Settings::scope_thinking),
      field("scope_embeddings", &settings::Settings::scope_embeddings),
      field("scope_reranker", &settings::Settings::scope_reranker),
      field("scope_transcription", &settings::Settings::scope_transcription),
  };
};

}  // namespace parloom::core::codec
