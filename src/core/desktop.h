// Descriptions of what the desktop shell shows: windows, the app menu bar, the tray icon and its
// menu, and global hotkeys. The modules describe them; the shell renders them with Qt, tests read
// them as plain values. And the desktop's opener, which shows addresses and folders outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parloom::core {

enum class WindowFrame {
  overlay_title_bar,  // transparent title bar over the page, title text hidden
  standard,           // the system's opaque title bar with the title
  none,               // no title bar and no frame
};

// A window as its opener builds it; sizes are inner sizes in logical pixels, a minimum of 0 × 0
// means none.
struct WindowSpec {
  std::string_view label;
  std::string_view page;  // path below app://localhost/
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  WindowFrame frame = WindowFrame::standard;
  bool always_on_top = false;
  bool centred = false;
};

// The platform's predefined menu items; they act through the platform, not through Parloom.
enum class StandardItem {
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  close_window,
};

struct MenuEntry {
  enum class Kind { item, standard, separator };
  Kind kind = Kind::item;
  std::string id;     // items only: what the menu's handler receives
  std::string label;  // items, and a standard item with a text of its own (About)
  StandardItem standard = StandardItem::about;

  static MenuEntry item(std::string id, std::string label) {
    return {Kind::item, std::move(id), std::move(label)};
  }
  static MenuEntry predefined(StandardItem which, std::string label = {}) {
    return {Kind::standard, {}, std::move(label), which};
  }
  static MenuEntry separator() { return {Kind::separator}; }
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The application menu bar; the About item shows `about_name` and `about_version`.
struct AppMenu {
  std::vector<Menu> menus;
  std::string about_name;
  std::string about_version;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };

struct TrayIcon {
  std::string id;
  std::string tooltip;
  bool use_app_icon = true;  // the application's default window icon, when it has one
  bool menu_on_left_click = false;
  std::vector<MenuEntry> menu;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(MouseButton, ButtonState)> on_click;
};

// A system-wide key combination: modifiers and one key, a letter 'A'..'Z', a digit or ' '.
struct Hotkey {
  enum Modifier : std::uint8_t { alt = 1, control = 2, shift = 4, command = 8 };
  std::uint8_t modifiers = 0;
  char key = 0;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

enum class KeyState { pressed, released };

// "ctrl+alt+C", "alt+Space": modifiers in a fixed order, then the key.
std::string describe(const Hotkey& hotkey);

// Hands each of `targets` (an address for the browser, a folder for the file manager) to the
// desktop's opener, xdg-open, in order, from a thread of its own: the caller may be the UI thread,
// which never starts a child. Each opener goes through the runner, so it and what it starts get
// only the three streams (all null), never the web engine's descriptors. It is waited for only to
// its start and never ended from here: what it opens is the user's, and it is reaped whenever it
// ends. `started` hears on that thread the index of the first target whose opener could not be
// started (the rest are not tried), or nothing once all have been.
void open_on_desktop(std::vector<std::string> targets,
                     std::function<void(std::optional<std::size_t> failed)> started);

}  // namespace parloom::core
