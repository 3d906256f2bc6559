// The context agent: while the user has it on, it watches the window in front, and once the user
// has stayed on one for a moment asks the default knowledge base which notes relate to it. The
// answer goes to context-agent-cache.json for other programs, and found notes to a silent
// notification. Blocked applications (password managers) and Parloom's own windows are never
// looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "core/services.h"
#include "settings/settings.h"

namespace parloom::context_agent {

struct Window {
  std::string bundle_id;  // may be empty
  std::string label;      // "{app} — {title}", or the app alone for a window without title
};

// The System Events script: bundle identifier, application name and front window title, one a
// line (each empty when it cannot be read).
std::string frontmost_script();
// The script's output as a window; none without an application name.
std::optional<Window> parse_frontmost(std::string_view output);
// The window in front; none when osascript fails, runs out of time or names no application.
std::optional<Window> poll_frontmost();

bool is_own_app(std::string_view bundle_id, std::string_view label);
// The bundle identifier is on the block list (whole entries, ASCII letters in any case).
bool is_blocked(std::string_view bundle_id, const std::vector<std::string>& blacklist);

// Seconds between polls: 0 counts as 1, more than 10 as 10.
std::uint32_t interval_seconds(std::uint32_t configured);

// The engine's "--context-for" answer, or the error text.
std::expected<nlohmann::json, std::string> run_context_for(const core::AppHandle& app, std::string_view profile,
                                                           std::string_view label);

std::filesystem::path cache_path();
// {cached_at, context, errors, notes, topic}, compact, members sorted; failures are dropped.
void write_cache(std::string_view label, const nlohmann::json& answer);

// "{n} Notizen zu ›{label}‹", naming the context chip's shortcut when the chip is on.
std::string notification_text(std::size_t notes, std::string_view label, const settings::Settings& settings);

// What the agent remembers between polls; lost at exit.
struct Memory {
  std::optional<std::string> candidate;
  std::int64_t candidate_since_ms = 0;
  std::optional<std::string> processed;
  std::optional<std::string> notified;
  bool cache_may_exist = true;
};

// What one poll did.
enum class Pass { off, no_window, ignored, new_candidate, settling, asked_before, failed, asked, notified };

// Where a poll reads the window in front.
using FrontWindow = std::function<std::optional<Window>()>;

// One poll after the sleep, with the settings loaded before it, at `now_ms`; the window in front
// as `front_window` gives it.
Pass poll_once(const core::AppHandle& app, Memory& memory, const settings::Settings& settings, std::int64_t now_ms,
               const FrontWindow& front_window = poll_frontmost);

struct AgentTiming {
  // The length of one configured second; tests shorten it.
  std::chrono::milliseconds second = std::chrono::seconds(1);
};

// Starts the agent thread under `services`: load the settings, sleep the interval, poll; for the
// life of the process. Returns at once.
void start(const core::AppHandle& app, core::Services& services, AgentTiming timing = {});

}  // namespace parloom::context_agent
