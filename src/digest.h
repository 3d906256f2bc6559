// The review digest's pieces that other features share: the number of open contradictions in
// the default knowledge base.
#pragma once

#include <cstddef>
#include <optional>

#include "core/app_handle.h"

namespace parloom::digest {

// The engine's "--contradictions" list of the default knowledge base, counted; none when the
// engine cannot start, fails, runs out of time or answers without such a list.
std::optional<std::size_t> contradictions_count(const core::AppHandle& app);

}  // namespace parloom::digest
