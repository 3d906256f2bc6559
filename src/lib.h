// The application's static description and its command table.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.h"

namespace parloom::lib {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
};

const Identity& identity();

// A window as its opener creates it: sizes are inner sizes in logical pixels.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // path below app://localhost/
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The one window created at start.
const WindowConfig& main_window_config();

// The commands the pages may call, each with its mode; built once at start.
std::vector<core::ipc::Command> command_table();

// A fresh bearer token for the MCP-over-HTTP server: 32 bytes of the system's secure random
// source, URL-safe base64 without padding (43 characters). Stores nothing.
std::expected<std::string, std::string> generate_mcp_http_token();

}  // namespace parloom::lib
