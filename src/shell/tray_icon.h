// The tray icon as Qt shows it, rendered from its description. A desktop's panel may come up after
// the session's first programs: where no tray host is there at the start, the icon is built as
// soon as one comes up (a StatusNotifierHost on the session bus, or an XEmbed tray on X11).
#pragma once

#include <QObject>
#include <memory>

#include "core/desktop.h"

class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace parloom::shell {

class TrayIconView final : public QObject {
  Q_OBJECT
 public:
  explicit TrayIconView(core::TrayIcon tray);
  ~TrayIconView() override;

 private Q_SLOTS:
  // A StatusNotifierHost registered with the watcher on the session bus.
  void host_registered();

 private:
  void build_once_a_host_is_there();
  void wait_for_a_host();
  void build();

  core::TrayIcon tray_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
  QDBusServiceWatcher* bus_watcher_ = nullptr;
  QTimer* xembed_look_ = nullptr;
};

}  // namespace parloom::shell
