// The app menu bar as Qt shows it, rendered from its description.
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

namespace parloom::shell {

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
