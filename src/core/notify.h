// Notification banners: how background work tells the user its outcome.
#pragma once

#include <string_view>

#include "core/app_handle.h"

namespace parloom::notify {

// Shows a banner with `title` and `body`, with the "Glass" sound when `sound` is set. Returns at
// once: the AppleScript runner is started and left to itself; failures are dropped.
void notify(const core::AppHandle& app, std::string_view title, std::string_view body, bool sound);
// The same before there is any application to hand, as for a start that does not run.
void notify(std::string_view title, std::string_view body, bool sound);

// The AppleScript text; title and body reach it as run arguments, never spliced into it.
std::string script_text(bool sound);

}  // namespace parloom::notify
