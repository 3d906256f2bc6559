#include "shell/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <utility>

#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <xcb/xcb.h>

#include <cstdlib>

#include "shell/global_hotkeys.h"
#endif

namespace parloom::shell {
namespace {

#if defined(Q_OS_LINUX)

const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");
// How often an XEmbed tray is looked for while no host is there: its manager announces itself
// only to the clients that listen on the root window.
constexpr int xembed_look_ms = 2000;

// Whether a StatusNotifierHost is there, asked as the toolkit asks it. The toolkit makes its
// choice between its D-Bus tray and the XEmbed one once, at its first look, and keeps it for the
// process's life: nothing of the toolkit's tray may be asked before a host is there.
bool status_notifier_host() {
  const QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(watcher_service)) {
    return false;
  }
  QDBusInterface watcher(watcher_service, watcher_path, watcher_service, bus);
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

// Whether an XEmbed tray manager owns the tray selection of the first screen.
bool xembed_tray() {
  xcb_connection_t* connection = x11_connection();
  if (connection == nullptr) return false;
  static constexpr char name[] = "_NET_SYSTEM_TRAY_S0";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return owned;
}

bool tray_host() { return status_notifier_host() || xembed_tray(); }

#else

bool tray_host() { return true; }

#endif

}  // namespace

TrayIconView::TrayIconView(core::TrayIcon tray) : tray_(std::move(tray)) {
  if (tray_host()) {
    build();
  } else {
    wait_for_a_host();
  }
}

TrayIconView::~TrayIconView() {
  if (icon_ != nullptr) icon_->hide();
}

void TrayIconView::wait_for_a_host() {
#if defined(Q_OS_LINUX)
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    bus_watcher_ = new QDBusServiceWatcher(watcher_service, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(bus_watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { build_once_a_host_is_there(); });
    // A watcher may come up before its host does, which it then announces.
    bus.connect(watcher_service, watcher_path, watcher_service, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(host_registered()));
  }
  if (x11_connection() != nullptr) {
    xembed_look_ = new QTimer(this);
    connect(xembed_look_, &QTimer::timeout, this, [this] {
      if (xembed_tray()) build_once_a_host_is_there();
    });
    xembed_look_->start(xembed_look_ms);
  }
#endif
}

void TrayIconView::host_registered() { build_once_a_host_is_there(); }

void TrayIconView::build_once_a_host_is_there() {
  if (icon_ != nullptr || !tray_host()) return;
#if defined(Q_OS_LINUX)
  QDBusConnection::sessionBus().disconnect(watcher_service, watcher_path, watcher_service,
                                           QStringLiteral("StatusNotifierHostRegistered"), this,
                                           SLOT(host_registered()));
#endif
  delete std::exchange(bus_watcher_, nullptr);
  delete std::exchange(xembed_look_, nullptr);
  build();
}

void TrayIconView::build() {
  menu_ = std::make_unique<QMenu>();
  for (const auto& entry : tray_.menu) {
    if (entry.kind == core::MenuEntry::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(QString::fromStdString(entry.label));
    connect(action, &QAction::triggered, this, [this, id = entry.id] { tray_.on_menu(id); });
  }
  icon_ = new QSystemTrayIcon(this);
  if (tray_.use_app_icon && !QApplication::windowIcon().isNull()) icon_->setIcon(QApplication::windowIcon());
  icon_->setToolTip(QString::fromStdString(tray_.tooltip));
  // The menu opens on the context click only; a left click is the icon's own.
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) tray_.on_click(core::MouseButton::left, core::ButtonState::released);
  });
  icon_->show();
}

}  // namespace parloom::shell
