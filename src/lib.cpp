/*
 * Offers the UI a table of commands and holds the fixed data about the app and its main window.
 * Each command's handler turns a value-or-error result into an answer, with errors passed on as
 * text. Settings are encoded on the way out and decoded before they are saved. The identity and
 * window records are built on first use and returned by reference.
 */
#include "lib.h"

#include <array>
#include <sodium.h>

#include "parloom/build_info.h"
#include "settings.h"

namespace parloom::lib {
namespace {

using core::ipc::Answer;
using core::ipc::Args;
using core::ipc::Command;
using core::ipc::Context;
using core::ipc::Mode;

// Wraps an operation's value-or-error result as an answer.
template <class T>
Answer answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return core::ipc::Value(std::move(*result));
}

}  // namespace

const Identity& identity() {
  static const Identity id{build::product_name, build::version, build::identifier,
                           build::description};
  return id;
}

const WindowConfig& main_window_config() {
  static const WindowConfig config{"main", "index.html", "Parloom", 960, 820, 640, 560};
  return config;
}

std::expected<std::string, std::string> generate_mcp_http_token() {
  // Must run before any random bytes are drawn. It returns 1 when the library is already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) {
    return std::unexpected("Zufallsquelle nicht verfügbar: Token konnte nicht erzeugt werden");
  }
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // 32 bytes become 43 characters without padding; the length macro adds one for the closing null,
  // which the string built at the end relies on.
  std::array<char, sodium_base64_ENCODED_LEN(32, variant)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), variant);
  // Wipes the raw bytes in a way the compiler may not drop as a dead store.
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(encoded.data());
}

namespace {

// For operations without a value: success is answered with null.
Answer done(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return nullptr;
}

Answer get_settings(const Args&, Context&) { return settings::encode(settings::load()); }

Answer save_settings(const Args& args, Context&) {
  auto record = args.required_decoded<settings::Settings>(
      "settings", [](const core::ipc::json& v) { return settings::decode(v); });
  return done(settings::save(std::move(record)));
}

}  // namespace

std::vector<Command> command_table() {
  // get_settings may have to probe the machine for defaults, so it answers from a worker;
  // save_settings stays on the UI thread so that saves land in the order they were sent.
  return {
      {"generate_mcp_http_token", Mode::sync, false,
       [](const Args&, Context&) { return answer(generate_mcp_http_token()); }},
      {"get_settings", Mode::sync, true, get_settings},
      {"save_settings", Mode::sync, false, save_settings},
  };
}

}  // namespace parloom::lib
