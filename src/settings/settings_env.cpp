// The environment that engine and GBrain runs get from the settings, and the two checks.
#include <array>
#include <cstring>

#include "core/files.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/model_ports.h"
#include "settings/paths.h"
#include "settings/proxy.h"
#include "settings/settings.h"

namespace parloom::settings {
namespace {

namespace fs = std::filesystem;
using core::utf8::trim;

// Stands where a client gets a key variable but the settings hold no key: both of Parloom's own
// model servers that use it, and an OpenAI-style answering endpoint configured without a key.
constexpr const char* placeholder_key = "parloom-inhouse";
// The published resource domains of Azure AI Foundry and of Azure OpenAI.
constexpr std::array<std::string_view, 2> azure_host_suffixes = {".services.ai.azure.com",
                                                                 ".openai.azure.com"};

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// Compares ids exactly and returns a pointer into `s`, so the result is valid only while `s` lives
// and its profile list is unchanged.
const GbrainProfile* gbrain_profile_by_id(const Settings& s, std::string_view id) {
  for (const auto& p : s.gbrain_profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The named profile, else the default one, else the first; none only without profiles.
const GbrainProfile* choose_gbrain_profile(const Settings& s, std::string_view id) {
  // An unknown id is not reported here, it quietly ends at the default. A caller that must reject
  // it asks has_gbrain_profile first, as change_target does.
  if (const auto* p = gbrain_profile_by_id(s, id)) return p;
  if (const auto* p = gbrain_profile_by_id(s, s.default_gbrain)) return p;
  return s.gbrain_profiles.empty() ? nullptr : &s.gbrain_profiles.front();
}

// Keeps what stands before the first occurrence of the marker; without one the text stays as it
// is.
void cut_at(std::string& text, std::string_view marker) {
  if (const auto at = text.find(marker); at != std::string::npos) text.resize(at);
}

void remove_suffix(std::string& text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.resize(text.size() - suffix.size());
}

// The ports of Parloom's own servers that a run's pairs send it to, noted as the pairs are added.
using OwnPorts = std::vector<std::uint16_t>;

// Gives the pairs of one provider; an empty or unknown provider gives none. "local" is caught by
// own_embedding_port, and that port is also noted in `own`, so that unless_taken can check it
// before the run.
EnvPairs embedding_pairs(const Settings& s, OwnPorts& own) {
  EnvPairs pairs;
  const std::string provider = trimmed(s.embedding_provider);
  if (const auto port = own_embedding_port(s)) {
    pairs.emplace_back("OPENAI_API_KEY", placeholder_key);
    pairs.emplace_back("OPENAI_BASE_URL", model_ports::api_url(*port));
    own.push_back(*port);
  } else if (provider == "azure") {
    put(pairs, "AZURE_OPENAI_API_KEY", s.embedding_api_key);
    put(pairs, "AZURE_OPENAI_ENDPOINT", s.embedding_endpoint);
    const std::string deployment = trimmed(s.embedding_deployment);
    // A blank deployment falls back to the model name, which for azure is never empty: with
    // neither set, the run gets "text-embedding-3-large".
    put(pairs, "AZURE_OPENAI_DEPLOYMENT", deployment.empty() ? embedding_model_name(s) : deployment);
  } else if (provider == "openai") {
    put(pairs, "OPENAI_API_KEY", s.embedding_api_key);
  } else if (provider == "ollama") {
    put(pairs, "OLLAMA_BASE_URL", s.embedding_endpoint);
  } else if (provider == "voyage") {
    put(pairs, "VOYAGE_API_KEY", s.embedding_api_key);
  } else if (provider == "zeroentropy") {
    put(pairs, "ZEROENTROPY_API_KEY", s.embedding_api_key);
  }
  return pairs;
}

// Adds the keys and addresses a knowledge base needs when its models are called from this machine;
// env_for_gbrain calls it only for "stdio:" URLs. Three independent parts follow one another:
// Anthropic access, embedding and answering, then the reranker.
void append_local_ai(EnvPairs& pairs, const Settings& s, const GbrainProfile& profile, OwnPorts& own) {
  // The base's own key excludes the default profile altogether. Its base URL and token are then
  // left out too, so the key is not combined with an address that belongs to another account.
  if (!trim(profile.anthropic_api_key).empty()) {
    put(pairs, "ANTHROPIC_API_KEY", profile.anthropic_api_key);
  } else if (const LlmProfile* def = llm_profile_by_id(s, s.default_profile);
             def != nullptr && trim(def->provider) != "azure") {
    // Reached only when the base has no key of its own and the default profile exists and is not
    // an Azure one; otherwise no Anthropic pair is added here.
    put(pairs, "ANTHROPIC_API_KEY", def->anthropic_api_key);
    put(pairs, "ANTHROPIC_BASE_URL", def->anthropic_base_url);
    put(pairs, "ANTHROPIC_AUTH_TOKEN", def->anthropic_auth_token);
  }
  const EnvPairs embedding = embedding_pairs(s, own);
  pairs.insert(pairs.end(), embedding.begin(), embedding.end());

  const std::string synthesis = trimmed(s.synthesis_provider);
  if (const auto port = own_answering_port(s)) {
    // Parloom's answering server goes by the OPENROUTER names because the own embedding server
    // already occupies the OPENAI ones; so both can be set in one run. synthesis_model_arg uses
    // the matching "openrouter:" prefix.
    pairs.emplace_back("OPENROUTER_API_KEY", placeholder_key);
    pairs.emplace_back("OPENROUTER_BASE_URL", model_ports::api_url(*port));
    own.push_back(*port);
  } else if (!synthesis.empty() && synthesis != "claude") {
    // Each provider other than "claude" and "bundled" is treated as an OpenAI-style endpoint. A
    // missing key becomes the placeholder, while a blank endpoint leaves OPENAI_BASE_URL out.
    const std::string key = trimmed(s.synthesis_api_key);
    pairs.emplace_back("OPENAI_API_KEY", key.empty() ? placeholder_key : key);
    put(pairs, "OPENAI_BASE_URL", normalize_base_url(s.synthesis_endpoint));
  }

  const std::string reranker = trimmed(s.reranker_provider);
  // This port exists only while the reranker URL is blank, so the "local" branch after it has a
  // URL to pass on. That server is not noted in `own` and so is not checked as one of Parloom's.
  if (const auto port = own_reranker_port(s)) {
    pairs.emplace_back("LLAMA_SERVER_RERANKER_BASE_URL", model_ports::api_url(*port));
    own.push_back(*port);
  } else if (reranker == "local") {
    // The user's own reranker: their choice, passed on as it stands.
    pairs.emplace_back("LLAMA_SERVER_RERANKER_BASE_URL", trimmed(s.reranker_url));
  } else if (reranker == "zeroentropy") {
    put(pairs, "ZEROENTROPY_API_KEY", s.reranker_api_key);
  }
}

// The pairs, unless another program holds one of the ports of ours they name. Nothing of the
// user's may go to it, and a run without the address could send the text to another service
// instead, so the run is refused.
RunEnv unless_taken(EnvPairs pairs, const OwnPorts& own) {
  if (auto taken = model_ports::first_taken(own)) return std::unexpected(std::move(*taken));
  // The ports travel with the pairs, because apply_run_env needs them again to keep watching while
  // the run is going on.
  return RunPairs{std::move(pairs), own};
}

// The key of a file for the file-type rules: "." and the lower-cased extension, or "".
std::string extension_key(const fs::path& path) {
  const std::string name = core::utf8::lossy(path.filename().string());
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" gives "", "Report.PDF" gives
  // ".pdf" and "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || dot == 0) return {};
  return "." + core::utf8::ascii_lower(std::string_view(name).substr(dot + 1));
}

// Tells whether the rule's suffix list contains the key, which must already be lower case with its
// dot, as extension_key makes it. The list may be separated by commas, semicolons or blanks, and
// its entries may omit the dot.
bool rule_covers(const FiletypeRule& rule, const std::string& key) {
  const std::string suffixes = core::utf8::ascii_lower(rule.suffixes);
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator; substr then still gives an empty piece,
  // which is skipped. Example: "md, .TXT" yields "md" (compared as ".md"), an empty piece between
  // comma and blank, then ".txt".
  while (start <= suffixes.size()) {
    const auto end = suffixes.find_first_of(",; ", start);
    std::string piece = trimmed(std::string_view(suffixes).substr(start, end - start));
    if (!piece.empty()) {
      if (piece.front() != '.') piece.insert(piece.begin(), '.');
      if (piece == key) return true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Says whether a configured vector size may be used for this provider and model. Ollama and
// unknown providers give false, so embedding_dims_for picks their size itself.
bool is_allowed_dimension(const std::string& provider, const std::string& model, std::uint32_t d) {
  const auto in = [d](std::initializer_list<std::uint32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), d) != allowed.end();
  };
  if (provider == "zeroentropy") return in({2560, 1280, 640, 320, 160, 80, 40});
  if (provider == "voyage") return in({256, 512, 1024, 2048});
  if (provider == "local") return d == 1024;
  if (provider == "azure" || provider == "openai") {
    // Other models of these two providers accept no configured size here and get the fixed default
    // from embedding_dims_for.
    return trimmed(model).starts_with("text-embedding-3") && in({512, 1024, 1536});
  }
  return false;
}

// Prefers the error output and takes the standard output only when the former is blank. The text
// is empty when both are.
std::string check_failure_text(const core::RunResult& result) {
  const std::string err = core::utf8::lossy(result.err);
  const auto trimmed_err = trim(err);
  if (!trimmed_err.empty()) return std::string(trimmed_err);
  return trimmed(core::utf8::lossy(result.out));
}

}  // namespace

// Exact match on the id; the pointer leads into `s` and must not outlive it or a change of its
// profile list.
const LlmProfile* llm_profile_by_id(const Settings& s, std::string_view id) {
  for (const auto& p : s.llm_profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Adds the trimmed value, or nothing when it is blank. A blank setting therefore does not
// overwrite a variable with an empty text; append_profile_env adds its empty pairs directly for
// that reason.
void put(EnvPairs& pairs, std::string name, std::string_view value) {
  const auto t = trim(value);
  if (!t.empty()) pairs.emplace_back(std::move(name), std::string(t));
}

// Turns a pasted endpoint into the base URL a client appends its own paths to. A blank endpoint
// stays empty; a non-Azure one loses only trailing slashes and everything from "/chat/completions"
// on; an Azure one is brought to a path ending in "/openai/v1".
std::string normalize_base_url(std::string_view endpoint) {
  std::string url = trimmed(endpoint);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return {};
  cut_at(url, "/chat/completions");
  const bool azure = std::any_of(azure_host_suffixes.begin(), azure_host_suffixes.end(),
                                 [&](std::string_view s) { return url.find(s) != std::string::npos; });
  if (!azure) return url;
  // A project address is reduced to its host: the path "/api/projects/demo" is cut off and ends as
  // "/openai/v1".
  cut_at(url, "/api/projects/");
  if (url.ends_with("/openai/v1")) return url;
  // Takes off a partly given API path before the full one is appended, so that "/openai" becomes
  // "/openai/v1" and not "/openai/openai/v1". The path "/models" also ends as "/openai/v1".
  remove_suffix(url, "/openai");
  remove_suffix(url, "/v1");
  remove_suffix(url, "/models");
  return url + "/openai/v1";
}

bool has_gbrain_profile(const Settings& s, std::string_view gbrain_id) {
  return gbrain_profile_by_id(s, gbrain_id) != nullptr;
}

// Gives the id of the base a change goes to. A blank id means the default, but a given id without
// a profile is an error instead of falling back, so that a change is not written to a base nobody
// named.
std::expected<std::string, std::string> change_target(const Settings& s, std::string_view gbrain_id) {
  // The base the engine's environment really names, so that what is recorded for the change
  // (its history, the session's own target) is where it lands, also while `default_gbrain`
  // names no configured base.
  if (trim(gbrain_id).empty()) {
    // Example: with the default "old" deleted and the bases "a" and "b" left, this gives "a", the
    // same base env_for_gbrain would choose. Without any base the configured default is returned
    // as it stands.
    const GbrainProfile* fallback = choose_gbrain_profile(s, s.default_gbrain);
    return fallback ? fallback->id : s.default_gbrain;
  }
  if (!has_gbrain_profile(s, gbrain_id)) {
    return std::unexpected("Brain-Profil nicht gefunden: " + std::string(gbrain_id));
  }
  return std::string(gbrain_id);
}

std::optional<std::uint16_t> own_embedding_port(const Settings& s) {
  if (trimmed(s.embedding_provider) == "local") return model_ports::embed_port;
  return std::nullopt;
}

// A configured URL means the user runs the reranker, so no port of Parloom's is involved.
std::optional<std::uint16_t> own_reranker_port(const Settings& s) {
  if (trimmed(s.reranker_provider) == "local" && trimmed(s.reranker_url).empty()) return model_ports::rerank_port;
  return std::nullopt;
}

std::optional<std::uint16_t> own_answering_port(const Settings& s) {
  if (trimmed(s.synthesis_provider) == "bundled") return model_ports::answering_port;
  return std::nullopt;
}

// Builds the base environment of a run: the chosen base, its local model access, the timeout and
// the system proxy. It fails only when unless_taken finds one of the noted ports in other hands; a
// missing base merely leaves its pairs out.
RunEnv env_for_gbrain(const Settings& s, std::string_view gbrain_id) {
  EnvPairs pairs;
  OwnPorts own;
  if (const GbrainProfile* profile = choose_gbrain_profile(s, gbrain_id)) {
    put(pairs, "GBRAIN_URL", profile->url);
    put(pairs, "GBRAIN_TOKEN", profile->token);
    const std::string url = trimmed(profile->url);
    if (profile->allow_self_signed && url.starts_with("https://")) {
      pairs.emplace_back("GBRAIN_ALLOW_SELF_SIGNED", "1");
    }
    if (url.starts_with("stdio:")) append_local_ai(pairs, s, *profile, own);
  }
  // Zero means not configured: the variable is left out instead of being sent as a limit of 0.
  if (s.claude_timeout != 0) {
    pairs.emplace_back("GBRAIN_CLAUDE_TIMEOUT", std::to_string(s.claude_timeout));
  }
  const EnvPairs proxy_pairs = proxy::system_proxy_env();
  pairs.insert(pairs.end(), proxy_pairs.begin(), proxy_pairs.end());
  return unless_taken(std::move(pairs), own);
}

// Only the embedding part, without base, timeout or proxy, yet with the same refusal when the own
// port is taken.
RunEnv embedding_env(const Settings& s) {
  OwnPorts own;
  EnvPairs pairs = embedding_pairs(s, own);
  return unless_taken(std::move(pairs), own);
}

// Translates a model profile into pairs. Every provider other than "azure" counts as Claude, and
// blank fields leave their pair out.
EnvPairs profile_env(const LlmProfile& p) {
  EnvPairs pairs;
  if (p.provider == "azure") {
    pairs.emplace_back("GBRAIN_AI_PROVIDER", "azure");
    put(pairs, "GBRAIN_AZURE_ENDPOINT", p.azure_endpoint);
    put(pairs, "GBRAIN_AZURE_API_KEY", p.azure_api_key);
    put(pairs, "GBRAIN_AZURE_MODEL", p.model);
  } else {
    pairs.emplace_back("GBRAIN_AI_PROVIDER", "claude");
    put(pairs, "GBRAIN_CLAUDE_MODEL", p.model);
    put(pairs, "ANTHROPIC_API_KEY", p.anthropic_api_key);
    put(pairs, "ANTHROPIC_BASE_URL", p.anthropic_base_url);
    put(pairs, "ANTHROPIC_AUTH_TOKEN", p.anthropic_auth_token);
  }
  return pairs;
}

void append_profile_env(EnvPairs& pairs, const LlmProfile& profile) {
  // Kept apart from `pairs`, because the check further down must see only what this profile gives,
  // not what the base environment added before.
  const EnvPairs own = profile_env(profile);
  pairs.insert(pairs.end(), own.begin(), own.end());
  if (profile.provider == "azure") return;
  // Example: the default profile put its ANTHROPIC_BASE_URL into the base environment and this
  // profile has only a key. Without the empty pair, this profile's key would go to the other
  // profile's address.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"}) {
    const bool given = std::any_of(own.begin(), own.end(), [&](const auto& p) { return p.first == name; });
    if (!given) pairs.emplace_back(name, "");  // removes what an earlier pair or Parloom's own environment set
  }
}

// Chooses the model profile for a file: by file-type rule, then the default, then the first one.
// It returns a copy, so the result does not depend on `s` staying alive; nullopt means that there
// are no profiles.
std::optional<LlmProfile> resolve_profile(const Settings& s, const fs::path& path) {
  const std::string key = extension_key(path);
  if (!key.empty()) {
    for (const auto& rule : s.filetype_rules) {
      // The first rule covering the extension decides, so the order of the rules matters when two
      // list the same suffix.
      if (!rule_covers(rule, key)) continue;
      if (const LlmProfile* p = llm_profile_by_id(s, rule.profile)) return *p;
      break;  // a rule naming a deleted profile falls back to the default, not to the next rule
    }
  }
  if (const LlmProfile* p = llm_profile_by_id(s, s.default_profile)) return *p;
  if (!s.llm_profiles.empty()) return s.llm_profiles.front();
  return std::nullopt;
}

// Builds the full environment for processing one file: the base's pairs first, the file's model
// profile after them. The order matters, since append_profile_env overrides Anthropic pairs that
// came from the base.
RunEnv env_for_file_targeted(const Settings& s, const fs::path& path, std::string_view gbrain_id) {
  RunEnv env = env_for_gbrain(s, trim(gbrain_id).empty() ? std::string_view(s.default_gbrain) : gbrain_id);
  if (!env) return env;
  if (const auto profile = resolve_profile(s, path)) append_profile_env(env->pairs, *profile);
  if (s.facts_extraction_enabled) env->pairs.emplace_back("GBRAIN_FACTS_EXTRACTION", "1");
  return env;
}

// Puts the pairs into a launch whose environment must already be set, as it is dereferenced here.
// Settings made to the same variables before this call can be replaced by it.
void apply_run_env(core::ProcessSpec& launch, const RunPairs& env) {
  core::apply_env(*launch.environment, env.pairs);
  if (env.own_ports.empty()) return;
  launch.own_ports = env.own_ports;
  // The ports are copied into the check, since it is called while the run goes on, when `env` may
  // be gone. The reason it returns comes back to run_check as `ended_for`.
  launch.ends_when = [ports = env.own_ports] { return model_ports::first_taken(ports); };
}

// A configured name wins over the provider's default; an unknown provider without a name gives an
// empty text.
std::string embedding_model_name(const Settings& s) {
  const std::string model = trimmed(s.embedding_model);
  if (!model.empty()) return model;
  const std::string provider = trimmed(s.embedding_provider);
  if (provider == "azure" || provider == "openai") return "text-embedding-3-large";
  if (provider == "local") return "bge-m3";
  if (provider == "zeroentropy") return "zembed-1";
  if (provider == "ollama") return "nomic-embed-text";
  if (provider == "voyage") return "voyage-3.5";
  return {};
}

// Keeps the configured size only if is_allowed_dimension accepts it, and otherwise uses the
// provider's default. Example: "openai" with 700 gives 1536, "voyage" with 512 stays 512. Without
// a known provider the result is 0.
std::uint32_t embedding_dims_for(const Settings& s) {
  const std::string provider = trimmed(s.embedding_provider);
  const std::string model = embedding_model_name(s);
  if (is_allowed_dimension(provider, model, s.embedding_dimensions)) return s.embedding_dimensions;
  if (provider == "azure" || provider == "openai") return 1536;
  if (provider == "local" || provider == "voyage") return 1024;
  if (provider == "zeroentropy") return 2560;
  if (provider == "ollama") {
    if (model == "all-minilm") return 384;
    if (model == "mxbai-embed-large") return 1024;
    return 768;
  }
  return 0;
}

std::optional<std::string> embedding_model_arg(const Settings& s) {
  const std::string provider = trimmed(s.embedding_provider);
  std::string prefix;
  if (provider == "azure") prefix = "azure-openai";
  // Parloom's own embedding server is addressed as an OpenAI one, in line with the OPENAI pairs
  // from embedding_pairs: "local" without a model name gives "openai:bge-m3".
  if (provider == "local" || provider == "openai") prefix = "openai";
  if (provider == "zeroentropy") prefix = "zeroentropyai";
  if (provider == "ollama" || provider == "voyage") prefix = provider;
  if (prefix.empty()) return std::nullopt;
  return prefix + ":" + embedding_model_name(s);
}

std::optional<std::string> reranker_model_arg(const Settings& s) {
  const std::string provider = trimmed(s.reranker_provider);
  // The same name serves Parloom's own reranker and the user's; which one is reached depends on
  // the URL pair from append_local_ai.
  if (provider == "local") return "llama-server-reranker:reranker";
  if (provider == "zeroentropy") return "zeroentropyai:zerank-2";
  return std::nullopt;
}

std::optional<std::string> synthesis_model_arg(const Settings& s) {
  const std::string provider = trimmed(s.synthesis_provider);
  const std::string model = trimmed(s.synthesis_model);
  if (provider.empty() || provider == "claude") return std::nullopt;
  if (provider == "bundled") return "openrouter:" + (model.empty() ? std::string("voxtral-mini-3b") : model);
  // A provider without a model gives no argument, since only "bundled" has a default model here.
  if (model.empty()) return std::nullopt;
  return "openai:" + model;
}

// ---- checks -----------------------------------------------------------------------------------

std::expected<std::string, std::string> run_check(const core::AppHandle& app, const RunPairs& pairs,
                                                  std::string_view flag,
                                                  std::chrono::milliseconds limit) {
  // The checks run in Parloom's own working directory and without the fixed engine variables.
  core::Environment env = core::Environment::inherited();
  env.set("PATH", build_path_env());
  core::ProcessSpec launch{
      .argv = {python_path(app), script_path(app), std::string(flag)},
      .environment = std::move(env)};
  // Comes after PATH is set and before `launch` is moved away; it also installs the port watch for
  // this check.
  apply_run_env(launch, pairs);
  const auto result = core::run(std::move(launch), {.input = std::string(), .time_limit = limit});
  // The outcomes are asked in this order: not started, ended because a port was taken, timed out,
  // and only then the exit status. The more specific reason would otherwise be lost behind a plain
  // failure text.
  if (!result) return std::unexpected(std::string(std::strerror(result.error().error_number)));
  if (result->ended_for) return std::unexpected(*result->ended_for);
  if (result->timed_out) return std::unexpected(timeout_text(limit));
  if (result->status.success()) return trimmed(core::utf8::lossy(result->out));
  return std::unexpected(check_failure_text(*result));
}

// Checks the connection to one base. The settings come by value because sync_legacy_fields changes
// them before the environment is built from them.
std::expected<std::string, std::string> test_connection(const core::AppHandle& app, Settings settings,
                                                        std::string_view gbrain_id) {
  sync_legacy_fields(settings);
  const RunEnv pairs = env_for_gbrain(settings, gbrain_id);
  if (!pairs) return std::unexpected(pairs.error());
  return run_check(app, *pairs, "--check", core::limits::check(settings.claude_timeout));
}

std::expected<std::string, std::string> test_ai(const core::AppHandle& app, Settings settings,
                                                std::string_view profile_id) {
  sync_legacy_fields(settings);
  // Looked up after the sync and in the local copy, which outlives the pointer. An unknown id is
  // an error here, because a check of some other profile would mislead.
  const LlmProfile* profile = llm_profile_by_id(settings, profile_id);
  if (profile == nullptr) return std::unexpected(std::string("Profil nicht gefunden"));
  RunEnv env = env_for_gbrain(settings, settings.default_gbrain);
  if (!env) return std::unexpected(env.error());
  // Must follow env_for_gbrain, so that the tested profile's access data replaces that of the
  // default profile.
  append_profile_env(env->pairs, *profile);
  return run_check(app, *env, "--check-ai", core::limits::check(settings.claude_timeout));
}

}  // namespace parloom::settings

// ---- how every engine run is built --------------------------------------------------------------

namespace parloom::settings {
namespace {

constexpr const char* fallback_system_path = "/usr/bin:/bin:/usr/sbin:/sbin";

// An empty PATH counts as missing; otherwise the search path would end in an empty entry, which
// Unix systems read as the current directory.
std::string inherited_path_or_fallback() {
  const auto inherited = core::env_var("PATH");
  return inherited && !inherited->empty() ? *inherited : fallback_system_path;
}

using core::is_file;

std::string path_text(const fs::path& p) { return core::utf8::lossy(p.string()); }

}  // namespace

// Joins the search path in order of precedence: package folders or their override, the user's
// ".local/bin", then the inherited path. Earlier folders win when a tool exists in several.
std::string build_path_env() {
  const auto local_bin = fs::path(paths::home()) / ".local/bin";
  // Where the tool resolver's override folder is set (tests, the Linux run script), it stands in
  // for the package managers' folders too, so what the machine has installed there stays out.
  const auto tools = core::env_var(core::tools_dir_variable);
  const std::string package_folders =
      tools && !tools->empty() ? *tools : std::string("/opt/homebrew/bin:/usr/local/bin");
  return package_folders + ":" + local_bin.string() + ":" + inherited_path_or_fallback();
}

std::string python_path(const core::AppHandle& app) {
  // The override is taken without checking that the file exists; the bundled interpreter is used
  // only if it is there.
  if (auto overridden = core::env_var("FERRYDOCK_PYTHON")) return *overridden;
  const auto bundled = app.resource_dir() / "python/bin/python3";
  if (is_file(bundled)) return path_text(bundled);
  return "python3";
}

std::string script_path(const core::AppHandle& app) {
  if (auto overridden = core::env_var("FERRYDOCK_SCRIPT")) return *overridden;
  const auto bundled = app.resource_dir() / "ferry_dock.py";
  if (is_file(bundled)) return path_text(bundled);
  // The last resort is returned unchecked, so a missing script shows only when the run starts.
  return (fs::path(paths::home()) / "Git/tidewright/ferry_dock.py").string();
}

// Prepares the launch that engine runs share; a caller adds its arguments and, through
// apply_run_env, the pairs from the settings.
core::ProcessSpec engine_command(const core::AppHandle& app) {
  const fs::path given = script_path(app);
  // The run starts in the script's folder, where a relative path would name another file: the
  // script goes by its absolute path, taken from Parloom's own working directory.
  std::error_code ec;
  fs::path script = fs::absolute(given, ec);
  if (ec) script = given;
  core::ProcessSpec launch;
  launch.argv = {python_path(app), script.string()};
  // Asked of the given path, not the absolute one: a bare file name leaves the working directory
  // unset.
  if (given.has_parent_path()) launch.working_directory = script.parent_path();
  core::Environment env = core::Environment::inherited();
  env.set("PATH", build_path_env());
  // Puts Python into UTF-8 mode, so its text output does not depend on the locale Parloom was
  // started with.
  env.set("PYTHONUTF8", "1");
  env.set("PARLOOM_BUNDLE_ID", "de.halvard.parloom");
  // Both variables would make the interpreter load its standard library or modules from the user's
  // folders instead of its own.
  env.remove("PYTHONHOME");
  env.remove("PYTHONPATH");
  launch.environment = std::move(env);
  return launch;
}

std::string timeout_text(std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: 1500 ms is shown as 1 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Zeitüberschreitung: nach " + std::to_string(seconds) + " s abgebrochen";
}

}  // namespace parloom::settings
