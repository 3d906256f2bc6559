#include "shell/application.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEngineProfile>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "core/environment.h"
#include "core/ipc.h"
#include "core/thread_pool.h"
#include "lib.h"
#include "state.h"
#include "shell/page_scheme.h"
#include "shell/qt_app_handle.h"

namespace parloom::shell {
namespace {

// The DevTools port exists only when asked for, and only on the loopback interface.
void enable_devtools_if_asked() {
  const auto port = core::env_var("PARLOOM_DEVTOOLS_PORT");
  if (!port || port->empty()) return;
  bool ok = false;
  const int number = QString::fromStdString(*port).toInt(&ok);
  if (!ok || number < 1 || number > 65535) {
    std::fprintf(stderr, "parloom: ignoring PARLOOM_DEVTOOLS_PORT=%s (not a port)\n",
                 port->c_str());
    return;
  }
  qputenv("QTWEBENGINE_REMOTE_DEBUGGING", QByteArray("127.0.0.1:") + QByteArray::number(number));
}

std::array<int, 2> signal_pipe{-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop normally, so windows and the web profile close cleanly.
void quit_on_signals(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe.data()) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    char byte = 0;
    [[maybe_unused]] auto n = ::read(signal_pipe[0], &byte, 1);
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void set_identity() {
  const auto& id = lib::identity();
  QApplication::setApplicationName(QString::fromUtf8(id.product_name.data()));
  QApplication::setApplicationVersion(QString::fromUtf8(id.version.data()));
  QApplication::setDesktopFileName(QString::fromUtf8(id.identifier.data()));
}

}  // namespace

int run(int argc, char** argv) {
  enable_devtools_if_asked();
  register_page_scheme();
  // The web engine shares one GL context between its views; it must be asked for up front.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  set_identity();
  quit_on_signals(&app);

  // A named profile keeps page-local storage across restarts; the default one is off the record.
  auto* profile = new QWebEngineProfile(QStringLiteral("parloom"), &app);
  profile->installUrlSchemeHandler(page_scheme, new PageSchemeHandler(profile));

  auto pool = std::make_unique<core::ThreadPool>();
  QtAppHandle handle(profile);
  const auto state = make_shared_state();
  core::ipc::Dispatcher dispatcher(lib::command_table(), core::ipc::Context{handle, *state}, *pool);
  handle.set_dispatcher(&dispatcher);
  handle.show_window(lib::main_window_config().label);

  const int code = QApplication::exec();
  handle.destroy_windows();
  if (!pool->shutdown(std::chrono::seconds(2))) {
    // A task still waits on something without a time limit. It may not outlive the objects it
    // answers through, so the process ends here, as a running task's request does at exit.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace parloom::shell
