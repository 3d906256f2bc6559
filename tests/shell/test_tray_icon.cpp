// The tray icon on an X server and a session bus of the test's own, with a desktop panel (a
// StatusNotifierWatcher and its host) that comes up after the icon was asked for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/process.h"
#include "shell/tray_icon.h"
#include "support/scoped_env.h"

namespace parloom::shell {
namespace {

using namespace std::chrono_literals;

// A child whose stdout the test reads line by line without blocking, while the toolkit's event
// loop runs.
class Reader {
 public:
  explicit Reader(std::vector<std::string> argv) {
    auto started = core::ChildProcess::spawn({.argv = std::move(argv), .stderr_stream = core::Stream::null});
    if (!started) return;
    child_.emplace(std::move(*started));
    ::fcntl(child_->stdout_fd(), F_SETFL, ::fcntl(child_->stdout_fd(), F_GETFL) | O_NONBLOCK);
  }
  ~Reader() { stop(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next whole line, running the event loop meanwhile; none once `patience` has passed.
  std::optional<std::string> line(std::chrono::milliseconds patience) {
    const QDeadlineTimer deadline(patience.count());
    while (child_) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      if (deadline.hasExpired()) return std::nullopt;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      pollfd ready{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      char chunk[4096];
      const ssize_t n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  void stop() {
    if (!child_) return;
    child_->kill_group();
    child_->wait();
    child_.reset();
  }

 private:
  std::optional<core::ChildProcess> child_;
  std::string buffer_;
};

// Runs the toolkit's event loop for a while.
void run_events_for(std::chrono::milliseconds span) {
  const QDeadlineTimer deadline(span.count());
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// A desktop panel that comes up 4 s after the icon was asked for gets it, and so does one that
// comes up again after it ended (a panel that restarts).
TEST(TrayIcon, AHostThatComesUpLateGetsTheItem) {
  Reader x_server({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  const auto display = x_server.line(30s);
  ASSERT_TRUE(display) << "Xvfb did not start";
  Reader bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = bus.line(30s);
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  parloom::testing::ScopedEnv env;
  env.set("DISPLAY", ":" + *display);
  env.set("DBUS_SESSION_BUS_ADDRESS", *address);
  env.set("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "test_tray_icon";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);

  TrayIconView view({.id = "parloom", .tooltip = "Parloom", .menu = {{.id = "open", .label = "Öffnen"}},
                     .on_menu = [](std::string_view) {}, .on_click = [](core::MouseButton, core::ButtonState) {}});
  run_events_for(4s);

  for (const char* round : {"first", "again"}) {
    SCOPED_TRACE(round);
    Reader host({PARLOOM_STATUS_NOTIFIER_HOST});
    ASSERT_EQ(host.line(30s), "ready");
    EXPECT_EQ(host.line(30s), "item " + std::to_string(::getpid())) << "our item, registered";
    host.stop();
    run_events_for(500ms);
  }
}

}  // namespace
}  // namespace parloom::shell
