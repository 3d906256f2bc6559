#include "shell/qt_app_handle.h"

#include <QApplication>
#include <QMetaObject>
#include <QThread>

#include "core/json_text.h"
#include "shell/bridge.h"

namespace parloom::shell {
namespace {

QString qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

WebWindow* QtAppHandle::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

WebWindow* QtAppHandle::create_window(std::string_view label) {
  // Only "main" is described so far; the other windows come with their openers.
  if (label != lib::main_window_config().label || dispatcher_ == nullptr) return nullptr;
  auto* w = new WebWindow(lib::main_window_config(), profile_, *dispatcher_);
  windows_[std::string(label)] = w;
  return w;
}

void QtAppHandle::destroy_windows() {
  for (auto& [label, w] : windows_) delete w.data();
  windows_.clear();
}

// Events come from workers and reader threads too, but windows and their pages belong to the UI
// thread: the payload is written on the caller's thread and delivered on the UI thread, in the
// order each thread sent its events.
void QtAppHandle::deliver_on_ui(std::function<void()> delivery) {
  if (QThread::currentThread() == qApp->thread()) {
    delivery();
  } else {
    run_on_ui(std::move(delivery));
  }
}

void QtAppHandle::emit_all(std::string_view event, const nlohmann::json& payload) {
  deliver_on_ui([this, name = qstring(event), text = QString::fromStdString(core::to_json_text(payload))] {
    for (const auto& [label, w] : windows_) {
      if (w) w->bridge()->send_event(name, text);
    }
  });
}

void QtAppHandle::emit_to(std::string_view label, std::string_view event,
                          const nlohmann::json& payload) {
  deliver_on_ui([this, label = std::string(label), name = qstring(event),
                 text = QString::fromStdString(core::to_json_text(payload))] {
    if (auto* w = window(label)) w->bridge()->send_event(name, text);
  });
}

void QtAppHandle::run_on_ui(std::function<void()> work) {
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

void QtAppHandle::show_window(std::string_view label) {
  WebWindow* w = window(label);
  if (w == nullptr) w = create_window(label);
  if (w == nullptr) return;
  w->show();
  w->raise();
  w->activateWindow();
}

void QtAppHandle::hide_window(std::string_view label) {
  if (auto* w = window(label)) w->hide();
}

void QtAppHandle::close_window(std::string_view label) {
  if (auto* w = window(label)) w->close();
}

bool QtAppHandle::window_exists(std::string_view label) const { return window(label) != nullptr; }

std::filesystem::path QtAppHandle::resource_dir() const {
  // A macOS bundle keeps them in Contents/Resources beside Contents/MacOS; elsewhere the build
  // lays them out in "resources" beside the executable.
  const std::filesystem::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
  if (exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents") {
    return exe_dir.parent_path() / "Resources";
  }
  return exe_dir / "resources";
}

void QtAppHandle::exit(int code) {
  QMetaObject::invokeMethod(qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
}

}  // namespace parloom::shell
