#include "core/desktop.h"

namespace parloom::core {

std::string describe(const Hotkey& hotkey) {
  std::string text;
  for (const auto& [flag, word] : {std::pair{Hotkey::control, "ctrl"}, std::pair{Hotkey::alt, "alt"},
                                   std::pair{Hotkey::shift, "shift"}, std::pair{Hotkey::command, "cmd"}}) {
    if ((hotkey.modifiers & flag) != 0) text += std::string(word) + "+";
  }
  return text + (hotkey.key == ' ' ? std::string("Space") : std::string(1, hotkey.key));
}

}  // namespace parloom::core
