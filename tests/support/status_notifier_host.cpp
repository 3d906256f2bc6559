// The desktop panel's side of the tray, for the tray tests: a StatusNotifierWatcher on the session
// bus with its host registered. Prints "ready" once it holds its name, then "item {pid}" for each
// item that registers, the process it came from, and runs until it is ended.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

class Watcher final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered CONSTANT)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(int ProtocolVersion READ protocol_version CONSTANT)

 public:
  bool host_registered() const { return true; }
  QStringList items() const { return items_; }
  int protocol_version() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    items_.push_back(service);
    const auto pid = QDBusConnection::sessionBus().interface()->servicePid(message.service());
    std::printf("item %u\n", pid.isValid() ? pid.value() : 0U);
    std::fflush(stdout);
    emit StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
    std::fprintf(stderr, "status notifier host: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  emit watcher.StatusNotifierHostRegistered();
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "status_notifier_host.moc"
