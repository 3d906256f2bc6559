// Posting a scheduled result to a webhook the user entered: the message body for chat webhooks
// or Teams workflow endpoints, one run of curl, and its outcome as success or a short error text.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace parloom::webhook {

// Teams workflow webhooks are Azure Logic Apps endpoints, whose hosts end in this.
inline constexpr std::string_view workflow_host_suffix = "logic.azure.com";

// The longest scheduled message posted, in characters; longer ones are cut (truncate_for_webhook).
inline constexpr std::size_t max_message_chars = 3000;

// The body for this URL (trimmed first): an Adaptive Card message for a workflow endpoint,
// {"text": …} for any other. Members sorted, as written.
nlohmann::json payload(std::string_view url, std::string_view text);

// The curl configuration that carries the URL, so that it never shows in the process list.
std::string curl_config(std::string_view url);

// Posts `text` to the trimmed URL with curl (at most 20 s) and waits. Success is any 2xx answer;
// otherwise "HTTP {code}", curl's own error line, "Webhook nicht erreichbar" or a start failure.
std::expected<void, std::string> deliver(std::string_view url, std::string_view text);

// The text unchanged when it has at most `max` characters, else its first `max` characters and a
// note that the full report stays in Parloom.
std::string truncate_for_webhook(std::string_view text, std::size_t max);

}  // namespace parloom::webhook
