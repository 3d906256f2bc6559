// The proxy the user set in the system's network settings, as the environment variables that
// command-line tools read.
#pragma once

#include <string_view>

#include "core/environment.h"

namespace parloom::proxy {

// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, NO_PROXY, no_proxy as far as a proxy is set;
// read from the system once per process, later calls copy that result.
core::EnvPairs system_proxy_env();

// The pairs that the output of "scutil --proxy" describes.
core::EnvPairs parse_scutil_proxy(std::string_view text);

}  // namespace parloom::proxy
