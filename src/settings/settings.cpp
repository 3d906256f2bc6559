#include "settings/settings.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "settings/paths.h"

namespace parloom::settings {

using nlohmann::json;

// The migration chain with the source of the built-in knowledge base's URL made explicit, so a
// validity check can run it without probing the machine.
template <class LocalUrl>
void migrate_with(json& doc, LocalUrl&& local_url);

namespace {

namespace codec = core::codec;

constexpr const char* default_gbrain_id = "gbrain-default";
constexpr const char* default_claude_id = "claude-default";

// Serialises every writer of the settings file within the process.
std::mutex writer_mutex;

std::string trimmed(std::string_view s) { return std::string(core::utf8::trim(s)); }

// The watch folder of the defaults; a home folder that is not text counts as none.
std::string default_inbox_path() { return paths::home_text() + "/Parloom Inbox"; }

// A key of a settings document as text: anything but a JSON string reads as "".
std::string text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_nonempty_list(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_array() && !it->empty();
}

// Parses, migrates and decodes a settings text. `local_url` gives the built-in knowledge base's
// URL to the migration and `defaults` the values of absent keys.
template <class LocalUrl, class Defaults>
std::expected<Settings, std::string> parse_settings(std::string_view text, LocalUrl&& local_url,
                                                    Defaults&& defaults) {
  if (!core::utf8::is_valid(text)) return std::unexpected("settings file is not UTF-8 text");
  // Also a number too large for a double ("1e999") or a value nested too deep, which the reader
  // refuses with its own error.
  auto parsed = core::parse_json_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  json document = std::move(*parsed);
  if (document.is_object()) migrate_with(document, local_url);
  return codec::decode_record<Settings>(document, defaults);
}

GbrainProfile gbrain_profile_at(std::string url);
Settings defaults_with(std::string local_url);

// Fills lists that must never be empty with their built-in record.
template <class LocalUrl>
void refill_empty_profile_lists(Settings& s, LocalUrl&& local_url) {
  if (s.llm_profiles.empty()) {
    s.llm_profiles.push_back(default_claude_profile());
    s.default_profile = default_claude_id;
  }
  if (s.gbrain_profiles.empty()) {
    s.gbrain_profiles.push_back(gbrain_profile_at(local_url()));
    s.default_gbrain = default_gbrain_id;
  }
}

// What a load does, with the built-in knowledge base's URL from `local_url`.
template <class LocalUrl>
std::optional<Settings> read_stored(LocalUrl&& local_url) {
  std::string content;
  switch (core::read_file(settings_path(), content)) {
    case core::ReadOutcome::missing:
      return std::nullopt;
    case core::ReadOutcome::unreadable:
      return defaults_with(local_url());
    case core::ReadOutcome::ok:
      break;
  }
  auto parsed = parse_settings(content, local_url, [&] { return defaults_with(local_url()); });
  if (!parsed) return defaults_with(local_url());
  refill_empty_profile_lists(*parsed, local_url);
  return std::move(*parsed);
}

std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// Why a stored file is kept aside before a write replaces it: none when the write loses nothing.
std::optional<std::string> reason_to_keep(const std::string& content) {
  // Validity does not depend on the machine's defaults, so no probe is needed here.
  const auto parsed = parse_settings(content, [] { return std::string("stdio:"); }, [] { return Settings{}; });
  if (!parsed) return "unreadable";
  // A newer Parloom's keys that this one does not know would be gone with the write.
  const json document = *core::parse_json_text(content);
  const auto version = document.find("schema_version");
  if (version != document.end() && version->is_number_unsigned() && version->get<std::uint64_t>() > current_schema) {
    return "schema-" + version->dump();
  }
  return std::nullopt;
}

// A stored file that no load could use, or one of a newer schema, is kept under a name of its
// own before a write replaces it, so the user's settings are never lost to a file Parloom could
// not read or fully understand. The copy is private (0600): it holds the same credentials. When it
// cannot be kept, nothing may replace it: the error is the system's text.
std::expected<void, std::string> keep_aside_if_needed(const std::filesystem::path& path) {
  std::string content;
  const core::ReadOutcome outcome = core::read_file(path, content);
  if (outcome == core::ReadOutcome::missing) return {};
  const auto reason = outcome == core::ReadOutcome::ok ? reason_to_keep(content) : std::string("unreadable");
  if (!reason) return {};
  const std::string stem = path.filename().string() + "." + *reason + "-" + utc_stamp();
  const auto name = core::numbered_names(stem, "");
  if (outcome == core::ReadOutcome::ok) {
    const auto kept = core::create_new_file(path.parent_path(), name, content, 0600);
    if (!kept) return std::unexpected(kept.error());
    return {};
  }
  // What cannot be read cannot be copied: the entry itself moves aside.
  std::error_code ec;
  std::filesystem::path aside;
  for (int n = 1; aside.empty() || std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
    aside = path.parent_path() / name(n);
  }
  std::filesystem::rename(path, aside, ec);
  if (ec) return std::unexpected(ec.message());
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(aside, ec))) {
    static_cast<void>(::chmod(aside.c_str(), 0600));
  }
  return {};
}

std::expected<void, std::string> write_locked(const Settings& settings) {
  if (auto made = paths::make_data_dir(); !made) return made;
  // A settings file linked from elsewhere (a dotfiles folder) is written where it lives.
  const auto path = core::link_target(settings_path());
  if (!path) return std::unexpected(path.error());
  core::remove_stale_temporaries(*path);
  if (auto kept = keep_aside_if_needed(*path); !kept) return kept;
  return core::write_file_atomically(*path, file_text(settings), 0600);
}

}  // namespace

// ---- built-in records -------------------------------------------------------------------------

std::string default_auth_mode() { return "api_key"; }
std::string default_weekly() { return "weekly"; }

namespace {

std::mutex probe_mutex;
LocalUrlProbe local_url_probe;

}  // namespace

void set_local_url_probe(LocalUrlProbe probe) {
  std::lock_guard lock(probe_mutex);
  local_url_probe = std::move(probe);
}

std::string default_local_url() {
  LocalUrlProbe probe;
  {
    std::lock_guard lock(probe_mutex);
    probe = local_url_probe;
  }
  if (probe) return probe();
  return "stdio:" + (std::filesystem::path(paths::home()) / ".bun/bin/gbrain").string() + " serve";
}

namespace {

GbrainProfile gbrain_profile_at(std::string url) {
  GbrainProfile p;
  p.id = default_gbrain_id;
  p.name = "Lokales Brain";
  p.url = std::move(url);
  p.auth_mode = "";  // stored so; every reader treats it as "api_key"
  return p;
}

// The default record without the built-in knowledge base, whose URL needs the runtime probe.
Settings defaults_without_gbrain() {
  Settings s;
  s.llm_profiles = {default_claude_profile()};
  s.watch_folders = {WatchFolder{default_inbox_path(), false, ""}};
  return s;
}

Settings defaults_with(std::string local_url) {
  Settings s = defaults_without_gbrain();
  s.gbrain_profiles = {gbrain_profile_at(std::move(local_url))};
  return s;
}

}  // namespace

GbrainProfile default_gbrain_profile() { return gbrain_profile_at(default_local_url()); }

LlmProfile default_claude_profile() {
  LlmProfile p;
  p.id = default_claude_id;
  p.name = "Claude";
  p.provider = "claude";
  p.model = "sonnet";
  return p;
}

Settings Settings::defaults() { return defaults_with(default_local_url()); }

// ---- JSON forms -------------------------------------------------------------------------------

std::expected<Settings, std::string> decode(const json& value) {
  return codec::decode_record<Settings>(value, [] { return Settings::defaults(); });
}

std::expected<Settings, std::string> decode_without_probe(const json& value) {
  return codec::decode_record<Settings>(value, [] { return defaults_without_gbrain(); });
}

nlohmann::ordered_json encode(const Settings& settings) { return codec::encode(settings); }

json serialize(const Settings& settings) { return json(codec::encode(settings)); }

std::string file_text(const Settings& settings) {
  return encode(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_text(const Settings& settings) { return core::to_json_text(encode(settings)); }

// ---- the file ---------------------------------------------------------------------------------

std::filesystem::path settings_path() {
  return paths::dir(paths::DirKind::Config) / "settings.json";
}

Settings load() {
  auto stored = read_stored([] { return default_local_url(); });
  return stored ? std::move(*stored) : fresh_defaults_now();
}

Settings load_without_probe() {
  // Writes nothing either: the defaults it stands in for are the full load's to store.
  const auto placeholder = [] { return std::string(unprobed_local_url); };
  auto stored = read_stored(placeholder);
  return stored ? std::move(*stored) : defaults_with(placeholder());
}

std::expected<Settings, std::string> update(const std::function<void(Settings&)>& change) {
  // The built-in knowledge base's URL comes from the runtime probe, whose children may run to
  // their time limits. A save on the UI thread waits for the writer lock, so the probe never runs
  // under it: a read that turns out to need the URL gives the lock back, probes, and reads again,
  // which then needs no probe.
  std::optional<std::string> probed_url;
  while (true) {
    bool needs_probe = false;
    const auto local_url = [&] {
      if (probed_url) return *probed_url;
      needs_probe = true;
      return std::string(unprobed_local_url);
    };
    {
      std::lock_guard lock(writer_mutex);
      std::optional<Settings> stored = read_stored(local_url);
      Settings settings = stored ? std::move(*stored) : defaults_with(local_url());
      if (!needs_probe) {
        change(settings);
        if (auto written = write_locked(settings); !written) return std::unexpected(written.error());
        return settings;
      }
    }
    probed_url = default_local_url();
  }
}

Settings fresh_defaults_now() {
  Settings defaults = Settings::defaults();
  std::lock_guard lock(writer_mutex);
  // Another writer may have stored settings since the caller found no file; those win.
  if (!std::filesystem::exists(std::filesystem::symlink_status(settings_path()))) {
    static_cast<void>(write_locked(defaults));
  }
  return defaults;
}

std::expected<void, std::string> write_settings_file(const Settings& settings) {
  std::lock_guard lock(writer_mutex);
  return write_locked(settings);
}

void refresh_default_gbrain_url(Settings& settings, std::string_view current_url) {
  if (settings.default_gbrain != default_gbrain_id) return;
  for (auto& profile : settings.gbrain_profiles) {
    if (profile.id != default_gbrain_id || !trimmed(profile.url).starts_with("stdio:")) continue;
    profile.url = current_url;
    return;
  }
}

std::expected<void, std::string> save(Settings settings) {
  settings.schema_version = current_schema;
  sync_legacy_fields(settings);
  return write_settings_file(settings);
}

// ---- migrations -------------------------------------------------------------------------------

std::optional<std::string> find_endpoint_dedup(const json& endpoints,
                                               const std::optional<std::string>& provider,
                                               const std::string& base_url,
                                               const std::string& api_key) {
  if ((base_url.empty() && api_key.empty()) || !endpoints.is_array() || endpoints.empty()) {
    return std::nullopt;
  }
  for (const auto& endpoint : endpoints) {
    if (provider) {
      const auto it = endpoint.is_object() ? endpoint.find("provider") : endpoint.end();
      if (it == endpoint.end() || !it->is_string() || it->get<std::string>() != *provider) continue;
    }
    if (text_of(endpoint, "base_url") != base_url || text_of(endpoint, "api_key") != api_key) {
      continue;
    }
    const auto id = endpoint.find("id");
    if (id != endpoint.end() && id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

template <class LocalUrl>
void migrate_v0_to_profiles_with(json& doc, LocalUrl&& local_url) {
  if (!doc.empty() && !doc.contains("onboarding_done")) doc["onboarding_done"] = true;

  if (!is_nonempty_list(doc, "gbrain_profiles")) {
    const std::string gbrain_url = text_of(doc, "gbrain_url");
    const bool remote = !gbrain_url.empty();
    json profile = {{"id", default_gbrain_id},
                    {"name", remote ? "Gbrain" : "Lokales Brain"},
                    {"url", remote ? gbrain_url : local_url()},
                    {"token", text_of(doc, "gbrain_token")}};
    doc["gbrain_profiles"] = json::array({profile});
    doc["default_gbrain"] = default_gbrain_id;
  }

  if (is_nonempty_list(doc, "llm_profiles")) return;
  const std::string claude_model = text_of(doc, "claude_model");
  json profiles = json::array();
  profiles.push_back({{"id", default_claude_id},
                      {"name", "Claude"},
                      {"provider", "claude"},
                      {"model", claude_model.empty() ? "sonnet" : claude_model},
                      {"anthropic_api_key", text_of(doc, "anthropic_api_key")},
                      {"anthropic_base_url", text_of(doc, "anthropic_base_url")},
                      {"anthropic_auth_token", text_of(doc, "anthropic_auth_token")}});
  const bool azure = !text_of(doc, "azure_endpoint").empty();
  if (azure) {
    profiles.push_back({{"id", "azure-default"},
                        {"name", "Azure AI Foundry"},
                        {"provider", "azure"},
                        {"model", text_of(doc, "azure_model")},
                        {"azure_endpoint", text_of(doc, "azure_endpoint")},
                        {"azure_api_key", text_of(doc, "azure_api_key")}});
  }
  doc["llm_profiles"] = std::move(profiles);
  doc["default_profile"] =
      azure && text_of(doc, "ai_provider") == "azure" ? "azure-default" : default_claude_id;
}

void migrate_v0_to_profiles(json& document) {
  migrate_v0_to_profiles_with(document, [] { return default_local_url(); });
}

namespace {

void migrate_watch_folders(json& doc) {
  doc["watch_folders"] =
      json::array({json{{"path", default_inbox_path()}, {"auto_push", false}}});
}

void migrate_embedding_provider(json& doc) {
  const std::string source = trimmed(text_of(doc, "local_embedding_model"));
  if (source.empty()) {
    doc["embedding_provider"] = "none";
    return;
  }
  std::string provider = "ollama";
  std::string model = source;
  if (const auto colon = source.find(':'); colon != std::string::npos) {
    const std::string prefix = trimmed(std::string_view(source).substr(0, colon));
    model = trimmed(std::string_view(source).substr(colon + 1));
    if (prefix == "azure" || prefix == "azure-openai") {
      provider = "azure";
    } else if (prefix == "openai") {
      provider = "openai";
    }
  }
  doc["embedding_provider"] = provider;
  doc["embedding_model"] = model;
}

json endpoint_object(std::string id, std::string name, std::string provider, std::string base_url,
                     std::string api_key, std::string model) {
  return {{"id", std::move(id)},         {"name", std::move(name)},
          {"provider", std::move(provider)}, {"base_url", std::move(base_url)},
          {"api_key", std::move(api_key)}, {"auth_token", ""},
          {"model", std::move(model)}};
}

json scope_object(std::string endpoint_id, std::string model) {
  return {{"endpoint_id", std::move(endpoint_id)}, {"model", std::move(model)}};
}

// The id of an endpoint that serves these values, appending a new one when none does.
std::string reuse_or_add_endpoint(json& endpoints, const std::optional<std::string>& dedup_provider,
                                  json candidate) {
  const std::string base_url = candidate["base_url"].get<std::string>();
  const std::string api_key = candidate["api_key"].get<std::string>();
  if (auto found = find_endpoint_dedup(endpoints, dedup_provider, base_url, api_key)) return *found;
  std::string id = candidate["id"].get<std::string>();
  endpoints.push_back(std::move(candidate));
  return id;
}

}  // namespace

void migrate_v6_to_endpoints(json& doc) {
  json endpoints = json::array();
  if (is_nonempty_list(doc, "llm_profiles")) {
    for (const auto& profile : doc["llm_profiles"]) {
      const bool azure = text_of(profile, "provider") == "azure";
      json endpoint = endpoint_object(
          text_of(profile, "id"), text_of(profile, "name"), text_of(profile, "provider"),
          text_of(profile, azure ? "azure_endpoint" : "anthropic_base_url"),
          text_of(profile, azure ? "azure_api_key" : "anthropic_api_key"), text_of(profile, "model"));
      endpoint["auth_token"] = azure ? "" : text_of(profile, "anthropic_auth_token");
      endpoints.push_back(std::move(endpoint));
    }
  }

  const std::string default_profile = text_of(doc, "default_profile");
  std::string processing_model;
  for (const auto& endpoint : endpoints) {
    if (text_of(endpoint, "id") == default_profile) {
      processing_model = text_of(endpoint, "model");
      break;
    }
  }
  json processing = scope_object(default_profile, processing_model);

  json thinking = scope_object("", "");
  const std::string synthesis = text_of(doc, "synthesis_provider");
  if (synthesis == "bundled") {
    thinking = scope_object("bundled", text_of(doc, "synthesis_model"));
  } else if (!synthesis.empty() && synthesis != "claude") {
    const std::string id = reuse_or_add_endpoint(
        endpoints, std::nullopt,
        endpoint_object("migrated-thinking", "Denken (migriert)", "openai",
                        text_of(doc, "synthesis_endpoint"), text_of(doc, "synthesis_api_key"),
                        text_of(doc, "synthesis_model")));
    thinking = scope_object(id, text_of(doc, "synthesis_model"));
  }

  json embeddings = scope_object("", "");
  const std::string embedding = text_of(doc, "embedding_provider");
  if (embedding == "local") {
    embeddings = scope_object("local", text_of(doc, "embedding_model"));
  } else if (!embedding.empty() && embedding != "none") {
    const std::string id = reuse_or_add_endpoint(
        endpoints, embedding,
        endpoint_object("migrated-embedding", "Embeddings (migriert)", embedding,
                        text_of(doc, "embedding_endpoint"), text_of(doc, "embedding_api_key"),
                        text_of(doc, "embedding_model")));
    embeddings = scope_object(id, text_of(doc, "embedding_model"));
  }

  json reranker = scope_object("", "");
  const std::string reranker_provider = text_of(doc, "reranker_provider");
  if (reranker_provider == "local") {
    reranker = scope_object("local", "");
  } else if (!reranker_provider.empty() && reranker_provider != "none") {
    const std::string id = reuse_or_add_endpoint(
        endpoints, reranker_provider,
        endpoint_object("migrated-reranker", "Reranker (migriert)", reranker_provider, "",
                        text_of(doc, "reranker_api_key"), ""));
    reranker = scope_object(id, "");
  }

  doc["ai_endpoints"] = std::move(endpoints);
  doc["scope_processing"] = std::move(processing);
  doc["scope_thinking"] = std::move(thinking);
  doc["scope_embeddings"] = std::move(embeddings);
  doc["scope_reranker"] = std::move(reranker);
  doc["scope_transcription"] = scope_object("local", "");
}

template <class LocalUrl>
void migrate_with(json& doc, LocalUrl&& local_url) {
  enum Step { profiles, watch_folders, embedding_provider, endpoints, none };
  std::optional<std::uint64_t> version;
  if (const auto it = doc.find("schema_version"); it != doc.end() && it->is_number_unsigned()) {
    version = it->get<std::uint64_t>();
  }
  Step start = profiles;
  if (version && *version >= 7) {
    start = none;
  } else if (version && *version >= 5) {
    start = endpoints;
  } else if (version && *version == 4) {
    start = embedding_provider;
  } else if (version && *version == 3) {
    start = watch_folders;
  }
  if (start == profiles) migrate_v0_to_profiles_with(doc, local_url);
  if (start <= watch_folders && !doc.contains("watch_folders")) migrate_watch_folders(doc);
  if (start <= embedding_provider && !doc.contains("embedding_provider")) {
    migrate_embedding_provider(doc);
  }
  if (start <= endpoints && !doc.contains("ai_endpoints")) migrate_v6_to_endpoints(doc);
  doc["schema_version"] = current_schema;
}

void migrate(json& document) {
  migrate_with(document, [] { return default_local_url(); });
}

// ---- the legacy mirror ------------------------------------------------------------------------

namespace {

bool is_profile_provider(const std::string& provider) {
  return provider == "azure" || provider == "claude";
}

const AiEndpoint* endpoint_by_id(const std::vector<AiEndpoint>& endpoints, std::string_view id) {
  for (const auto& e : endpoints) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

LlmProfile profile_from(const AiEndpoint& e) {
  LlmProfile p;
  p.id = e.id;
  p.name = e.name;
  p.provider = e.provider;
  p.model = e.model;
  if (e.provider == "azure") {
    p.azure_endpoint = e.base_url;
    p.azure_api_key = e.api_key;
  } else {
    p.anthropic_api_key = e.api_key;
    p.anthropic_base_url = e.base_url;
    p.anthropic_auth_token = e.auth_token;
  }
  return p;
}

void mirror_profiles(Settings& s) {
  s.llm_profiles.clear();
  std::string first_profile_id;
  bool have_first = false;
  std::optional<std::string> processing;
  for (const auto& e : s.ai_endpoints) {
    if (!is_profile_provider(e.provider)) continue;
    s.llm_profiles.push_back(profile_from(e));
    if (!have_first) {
      first_profile_id = e.id;
      have_first = true;
    }
    if (!processing && e.id == s.scope_processing.endpoint_id) processing = e.id;
  }
  s.default_profile = processing.value_or(first_profile_id);
}

void mirror_synthesis(Settings& s) {
  const std::string id = trimmed(s.scope_thinking.endpoint_id);
  if (id.empty() || id == "bundled") {
    s.synthesis_provider = id;
    return;
  }
  const AiEndpoint* e = endpoint_by_id(s.ai_endpoints, id);
  if (e == nullptr) return;
  s.synthesis_provider = names_loopback(e->base_url) ? "local" : "openai";
  s.synthesis_endpoint = e->base_url;
  s.synthesis_api_key = e->api_key;
  s.synthesis_model = s.scope_thinking.model;
}

void mirror_embeddings(Settings& s) {
  const std::string id = trimmed(s.scope_embeddings.endpoint_id);
  if (id.empty()) {
    s.embedding_provider = "none";
    return;
  }
  if (id == "local") {
    s.embedding_provider = "local";
    return;
  }
  const AiEndpoint* e = endpoint_by_id(s.ai_endpoints, id);
  if (e == nullptr) return;
  s.embedding_provider = e->provider;
  s.embedding_endpoint = e->base_url;
  s.embedding_api_key = e->api_key;
  s.embedding_model = s.scope_embeddings.model;
}

// A reranker endpoint's key goes to ZeroEntropy only when the endpoint is ZeroEntropy's; any
// other endpoint leaves the reranker off rather than hand its key to a different service.
void mirror_reranker(Settings& s) {
  const std::string id = trimmed(s.scope_reranker.endpoint_id);
  if (id.empty() || id == "local") {
    s.reranker_provider = id;
    return;
  }
  const AiEndpoint* e = endpoint_by_id(s.ai_endpoints, id);
  if (e == nullptr) return;
  if (trimmed(e->provider) != "zeroentropy") {
    s.reranker_provider.clear();
    return;
  }
  s.reranker_provider = "zeroentropy";
  s.reranker_api_key = e->api_key;
}

}  // namespace

bool names_loopback(std::string_view url) {
  const std::string lower = core::utf8::ascii_lower(url);
  return lower.find("127.0.0.1") != std::string::npos ||
         lower.find("localhost") != std::string::npos || lower.find("::1") != std::string::npos;
}

void sync_legacy_fields(Settings& settings) {
  mirror_profiles(settings);
  mirror_synthesis(settings);
  mirror_embeddings(settings);
  mirror_reranker(settings);
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  // get_settings may have to probe the machine for defaults, and the checks wait for the engine,
  // so they answer from a worker; save_settings stays on the UI thread so that saves land in the
  // order they were sent, and so it neither probes nor takes a lock that is held across a child.
  return {
      {"get_settings", Mode::sync, true,
       [](const Args&, Context&) -> core::ipc::Answer { return encode(load()); }},
      {"save_settings", Mode::sync, false,
       [](const Args& args, Context&) {
         auto record = args.required_decoded<Settings>("settings", decode_without_probe);
         return core::ipc::answer_from(save(std::move(record)));
       }},
      {"test_connection", Mode::sync, true,
       [](const Args& args, Context& context) {
         auto record = args.required_decoded<Settings>("settings", decode);
         const auto profile = args.required<std::string>("profile");
         return core::ipc::answer_from(test_connection(context.app, std::move(record), profile));
       }},
      {"test_ai", Mode::sync, true,
       [](const Args& args, Context& context) {
         auto record = args.required_decoded<Settings>("settings", decode);
         const auto profile = args.required<std::string>("profile");
         return core::ipc::answer_from(test_ai(context.app, std::move(record), profile));
       }},
  };
}

}  // namespace parloom::settings
