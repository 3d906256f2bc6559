/*
 * Posts a text as JSON through a curl child process. `deliver` takes the body from `payload` and
 * feeds it to curl's standard input, while the URL travels in a temporary file filled by
 * `curl_config`. It then judges the start, the exit status and the HTTP code, in that order. It
 * does not shorten the text: a caller that wants the limit runs `truncate_for_webhook` first.
 */
#include "capture/webhook.h"

#include <cstring>
#include <filesystem>

#include "core/files.h"
#include "core/json_text.h"
#include "core/process.h"
#include "core/tool_paths.h"
#include "core/utf8.h"

namespace parloom::webhook {
namespace {

using nlohmann::json;

constexpr std::string_view truncation_note = "…\n\n_Gekürzt — der vollständige Bericht liegt in Parloom._";

json adaptive_card(std::string_view text) {
  const json block = {{"type", "TextBlock"}, {"text", text}, {"wrap", true}};
  const json card = {{"type", "AdaptiveCard"}, {"version", "1.4"}, {"body", json::array({block})}};
  const json attachment = {{"contentType", "application/vnd.microsoft.card.adaptive"},
                           {"content", card}};
  return {{"type", "message"}, {"attachments", json::array({attachment})}};
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(core::utf8::trim(core::utf8::lossy(bytes)));
}

}  // namespace

json payload(std::string_view url, std::string_view text) {
  const std::string_view target = core::utf8::trim(url);
  if (target.find(workflow_host_suffix) != std::string_view::npos) return adaptive_card(text);
  return {{"text", text}};
}

std::string curl_config(std::string_view url) {
  return "url = " + core::utf8::quoted(core::utf8::trim(url)) + "\n";
}

std::expected<void, std::string> deliver(std::string_view url, std::string_view text) {
  const std::string body = core::to_json_text(payload(url, text));
  // Held in this scope until the run is over, since curl opens the file by its path only after it
  // has started.
  auto config = core::create_temp_file("parloom-webhook-", ".conf", curl_config(url));
  if (!config) return std::unexpected(config.error());

  // The answer's body is discarded and -w prints the status code, so standard output holds just
  // that code; -sS hides the progress meter but keeps error lines on standard error.
  core::ProcessSpec launch{
      .argv = {core::tool_path("curl"), "-sS", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
               "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@-", "-K",
               config->path().string()}};
  const auto result = core::run(std::move(launch), {.input = body});
  if (!result) {
    return std::unexpected("curl-Start fehlgeschlagen: " +
                           std::string(std::strerror(result.error().error_number)));
  }
  // Without -f curl exits with 0 even on a 404, so this branch means the transfer itself failed,
  // such as a timeout.
  if (!result->status.success()) {
    std::string err = trimmed_text(result->err);
    return std::unexpected(err.empty() ? std::string("Webhook nicht erreichbar") : err);
  }
  const std::string code = trimmed_text(result->out);
  // 204 passes; 302 becomes "HTTP 302", as curl follows no redirects without -L.
  if (!code.empty() && code.front() == '2') return {};
  return std::unexpected("HTTP " + code);
}

std::string truncate_for_webhook(std::string_view text, std::size_t max) {
  if (core::utf8::length(text) <= max) return std::string(text);
  // The note comes on top of `max`, so a cut text ends up longer than `max` by the note's length.
  return std::string(core::utf8::cut(text, max)) + std::string(truncation_note);
}

}  // namespace parloom::webhook
