/*
 * Spells hotkeys as text and starts the desktop's opener for a list of targets on a detached
 * thread, which reports the outcome through a callback.
 */
#include "core/desktop.h"

#include <thread>
#include <utility>

#include "core/process.h"
#include "core/tool_paths.h"

namespace parloom::core {

std::string describe(const Hotkey& hotkey) {
  std::string text;
  // The order of this list fixes the order in the text: modifiers 3 (alt 1 + control 2) with 'C'
  // give "ctrl+alt+C".
  for (const auto& [flag, word] : {std::pair{Hotkey::control, "ctrl"}, std::pair{Hotkey::alt, "alt"},
                                   std::pair{Hotkey::shift, "shift"}, std::pair{Hotkey::command, "cmd"}}) {
    if ((hotkey.modifiers & flag) != 0) text += std::string(word) + "+";
  }
  return text + (hotkey.key == ' ' ? std::string("Space") : std::string(1, hotkey.key));
}

void open_on_desktop(std::vector<std::string> targets,
                     std::function<void(std::optional<std::size_t> failed)> started) {
  // The thread owns both values because it outlives this call; whatever `started` refers to must
  // live until it has been called.
  std::thread([targets = std::move(targets), started = std::move(started)] {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The opener may become the program it opens, which is the user's and lives on.
      if (!start_for_user({tool_path("xdg-open"), targets[i]})) {
        started(i);
        return;
      }
    }
    started(std::nullopt);
  }).detach();
}

}  // namespace parloom::core
