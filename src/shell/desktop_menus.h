// The tray icon and the app menu bar as Qt shows them, rendered from their descriptions.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/desktop.h"

class QAction;
class QMenu;
class QMenuBar;
class QSystemTrayIcon;

namespace parloom::shell {

class TrayIconView final : public QObject {
  Q_OBJECT
 public:
  // Nothing is shown when the desktop has no tray host.
  explicit TrayIconView(core::TrayIcon tray);
  ~TrayIconView() override;

 private:
  core::TrayIcon tray_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
};

class AppMenuView final : public QObject {
  Q_OBJECT
 public:
  explicit AppMenuView(const core::AppMenu& menu);
  ~AppMenuView() override;

  // The items with shortcuts; every window carries them, so the shortcuts act where no global
  // menu bar shows the menus.
  const QList<QAction*>& actions() const { return actions_; }

 private:
  QAction* standard_action(const core::MenuEntry& entry, QMenu* menu);
  void act(core::StandardItem item);

  core::AppMenu model_;
  std::unique_ptr<QMenuBar> bar_;
  QList<QAction*> actions_;
  QList<QPointer<QWidget>> hidden_;
};

}  // namespace parloom::shell
