// System-wide hotkeys on X11: each combination is grabbed on the root window through xcb, and
// the key events of the grabs reach the one handler. Without X11 (Wayland, offscreen) no
// combination can be registered.
#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/desktop.h"

struct xcb_connection_t;
struct _XCBKeySymbols;

namespace parloom::shell {

// The toolkit's own connection to the X server; none without X11 (Wayland, offscreen).
xcb_connection_t* x11_connection();

class GlobalHotkeys final : public QAbstractNativeEventFilter {
 public:
  using Handler = std::function<void(const core::Hotkey&, core::KeyState)>;

  explicit GlobalHotkeys(Handler handler);
  ~GlobalHotkeys() override;
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  // False when the combination cannot be grabbed (another program holds it) or there is no X11.
  bool register_hotkey(const core::Hotkey& hotkey);

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  struct Grab {
    core::Hotkey hotkey;
    std::uint8_t keycode = 0;
    std::uint16_t modifiers = 0;
  };

  bool grab(std::uint8_t keycode, std::uint16_t modifiers);
  void ungrab(std::uint8_t keycode, std::uint16_t modifiers);

  Handler handler_;
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  _XCBKeySymbols* symbols_ = nullptr;
  std::vector<Grab> grabs_;
};

}  // namespace parloom::shell
