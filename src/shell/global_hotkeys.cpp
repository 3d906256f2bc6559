#include "shell/global_hotkeys.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace parloom::shell {
namespace {

constexpr std::uint16_t lock_masks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                        XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// The modifiers a combination is told apart by; Caps Lock and Num Lock do not count.
constexpr std::uint16_t meaningful_masks =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::uint16_t x11_modifiers(const core::Hotkey& hotkey) {
  std::uint16_t mask = 0;
  // Option is the Alt key on these keyboards, Command the Super key.
  if ((hotkey.modifiers & core::Hotkey::alt) != 0) mask |= XCB_MOD_MASK_1;
  if ((hotkey.modifiers & core::Hotkey::control) != 0) mask |= XCB_MOD_MASK_CONTROL;
  if ((hotkey.modifiers & core::Hotkey::shift) != 0) mask |= XCB_MOD_MASK_SHIFT;
  if ((hotkey.modifiers & core::Hotkey::command) != 0) mask |= XCB_MOD_MASK_4;
  return mask;
}

xcb_keysym_t keysym_of(char key) {
  if (key >= 'A' && key <= 'Z') return static_cast<xcb_keysym_t>('a' + (key - 'A'));
  return static_cast<xcb_keysym_t>(key);  // digits and the space bar have their ASCII code
}

}  // namespace

xcb_connection_t* x11_connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 == nullptr ? nullptr : x11->connection();
}

GlobalHotkeys::GlobalHotkeys(Handler handler) : handler_(std::move(handler)) {
  connection_ = x11_connection();
  if (connection_ == nullptr) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  if (screen == nullptr) {
    connection_ = nullptr;
    return;
  }
  root_ = screen->root;
  symbols_ = xcb_key_symbols_alloc(connection_);
  QCoreApplication::instance()->installNativeEventFilter(this);
}

GlobalHotkeys::~GlobalHotkeys() {
  if (connection_ == nullptr) return;
  if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  for (const auto& g : grabs_) ungrab(g.keycode, g.modifiers);
  xcb_flush(connection_);
  if (symbols_ != nullptr) xcb_key_symbols_free(symbols_);
}

bool GlobalHotkeys::grab(std::uint8_t keycode, std::uint16_t modifiers) {
  // Not owner events: the keys go to the root window even while one of ours has the focus, so
  // they never reach a page as typing.
  const auto cookie = xcb_grab_key_checked(connection_, 0, root_, modifiers, keycode,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
  const bool granted = error == nullptr;
  std::free(error);
  return granted;
}

void GlobalHotkeys::ungrab(std::uint8_t keycode, std::uint16_t modifiers) {
  for (std::uint16_t lock : lock_masks) {
    xcb_ungrab_key(connection_, keycode, root_, static_cast<std::uint16_t>(modifiers | lock));
  }
}

bool GlobalHotkeys::register_hotkey(const core::Hotkey& hotkey) {
  if (connection_ == nullptr || symbols_ == nullptr) return false;
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym_of(hotkey.key));
  const std::uint8_t keycode = codes != nullptr ? codes[0] : XCB_NO_SYMBOL;
  std::free(codes);
  if (keycode == XCB_NO_SYMBOL) return false;
  const std::uint16_t modifiers = x11_modifiers(hotkey);
  // The same combination with Caps Lock or Num Lock on is grabbed too; only the plain one must
  // succeed, since a lock variant taken elsewhere costs little.
  if (!grab(keycode, modifiers)) return false;
  for (std::uint16_t lock : lock_masks) {
    if (lock != 0) grab(keycode, static_cast<std::uint16_t>(modifiers | lock));
  }
  grabs_.push_back({hotkey, keycode, modifiers});
  return true;
}

bool GlobalHotkeys::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (type != "xcb_generic_event_t" || grabs_.empty()) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const std::uint8_t kind = event->response_type & 0x7f;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  if (key->event != root_) return false;
  const std::uint16_t modifiers = key->state & meaningful_masks;
  for (const auto& g : grabs_) {
    if (g.keycode == key->detail && g.modifiers == modifiers) {
      handler_(g.hotkey, kind == XCB_KEY_PRESS ? core::KeyState::pressed : core::KeyState::released);
      return true;
    }
  }
  return false;
}

}  // namespace parloom::shell
