/*
 * Puts the app's requests into effect on the Qt side: windows kept by label, events to their
 * pages, menu, tray, hotkeys and opened links. Events and exit requests may come from other
 * threads and are posted to the UI thread's event loop; window and menu methods touch the shared
 * state directly and so belong on that thread. Closing first shuts the gate for posted work, then
 * takes the UI objects down.
 */
#include "shell/qt_app_handle.h"

#include <QApplication>
#include <QMetaObject>

#include "core/json_text.h"
#include "shell/bridge.h"
#include "shell/desktop_menus.h"
#include "shell/tray_icon.h"
#include "shell/global_hotkeys.h"

namespace parloom::shell {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qstring(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

QtAppHandle::QtAppHandle(QWebEngineProfile* profile) : profile_(profile) {}

QtAppHandle::~QtAppHandle() { destroy_windows(); }

// Null for an unknown label and equally for an entry whose window is gone, so callers need one
// test for both.
WebWindow* QtAppHandle::window(std::string_view label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.data();
}

// Deletes the windows outright instead of asking them to close. Clearing the map makes a second
// run harmless, as when the destructor follows close().
void QtAppHandle::destroy_windows() {
  for (auto& [label, w] : windows_) delete w.data();
  windows_.clear();
}

void QtAppHandle::close() {
  {
    // Waits for threads that are just posting in run_on_ui; later ones see the flag and drop their
    // work. The lock ends with this block, as a run_on_ui call during the teardown below would
    // otherwise block on it.
    std::unique_lock lock(gate_);
    closed_ = true;
  }
  // Nothing takes events any more: no reporting thread waits for room.
  queued_events_.lift();
  destroy_windows();
  // On X11 the grabs are released over the toolkit's own connection, so this has to happen while
  // the application still holds it.
  hotkeys_.reset();
  tray_.reset();
  app_menu_.reset();
  links_handler_ = nullptr;
}

// Needed before register_hotkey can succeed. A second call starts with a new object, so
// combinations registered earlier are lost.
void QtAppHandle::set_hotkey_handler(std::function<void(const core::Hotkey&, core::KeyState)> handler) {
  hotkeys_ = std::make_unique<GlobalHotkeys>(std::move(handler));
}

void QtAppHandle::set_launch_links(std::vector<std::string> links) { launch_links_ = std::move(links); }

void QtAppHandle::receive_links(std::vector<std::string> links) {
  on_ui([this, links = std::move(links)]() mutable {
    if (links_handler_) {
      links_handler_(std::move(links));
      return;
    }
    // Until a handler subscribes, links join those of the launch: "a" from the start and "b"
    // arriving early are read together as "a", "b".
    if (!launch_links_) launch_links_.emplace();
    launch_links_->insert(launch_links_->end(), links.begin(), links.end());
  });
}

void QtAppHandle::emit_all(std::string_view event, const nlohmann::json& payload) {
  emit_text_to_all(event, core::to_json_text(payload));
}

void QtAppHandle::emit_all_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  emit_text_to_all(event, core::to_json_text(payload));
}

// The texts are made before posting, because `event` may not outlive the call. The windows are
// gone through at delivery, so one built in the meantime gets the event too.
void QtAppHandle::emit_text_to_all(std::string_view event, const std::string& payload_text) {
  const QString name = qstring(event);
  const QString text = QString::fromStdString(payload_text);
  post_event([this, name, text](const std::shared_ptr<const void>& hold) {
    for (const auto& [label, w] : windows_) {
      if (w) w->bridge()->send_event(name, text, hold);
    }
  });
}

void QtAppHandle::emit_to(std::string_view label, std::string_view event,
                          const nlohmann::json& payload) {
  const QString name = qstring(event);
  const QString text = QString::fromStdString(core::to_json_text(payload));
  // The label is copied for the same reason and looked up at delivery; without such a window the
  // event is dropped.
  post_event([this, label = std::string(label), name, text](const std::shared_ptr<const void>& hold) {
    if (auto* w = window(label)) w->bridge()->send_event(name, text, hold);
  });
}

// The queue is told whether the caller is off the UI thread: waiting for room on that thread would
// stall the loop that delivers the events.
void QtAppHandle::post_event(std::function<void(const std::shared_ptr<const void>& hold)> deliver) {
  // The token goes with the posted work and on with the event to each page, and the event counts
  // as taken once every page took it, or once it was dropped on the way.
  std::shared_ptr<const void> token = queued_events_.hand_over(!on_ui_thread());
  run_on_ui([deliver = std::move(deliver), token = std::move(token)] { deliver(token); });
}

// The shared lock lets several threads post at once, and holding it through the post keeps close()
// from slipping in after the check. Work is queued even from the UI thread, so it never runs
// inside the caller.
void QtAppHandle::run_on_ui(std::function<void()> work) {
  std::shared_lock lock(gate_);
  if (closed_) return;
  QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

// Asked from any thread, also while the application object goes: the answer needs none of it.
bool QtAppHandle::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool QtAppHandle::window_exists(std::string_view label) const { return window(label) != nullptr; }

void QtAppHandle::build_window(const core::WindowSpec& window_spec) {
  // An open window with this label is left as it is, neither rebuilt nor raised, and the caller is
  // not told.
  if (dispatcher_ == nullptr || window_exists(window_spec.label) || QCoreApplication::closingDown()) return;
  auto* w = new WebWindow(window_spec, profile_, *dispatcher_);
  // Covers windows built after the menu; set_app_menu covers those already open.
  if (app_menu_) w->addActions(app_menu_->actions());
  windows_[std::string(window_spec.label)] = w;
  w->show();
  w->activateWindow();
}

void QtAppHandle::show_window(std::string_view label) {
  if (auto* w = window(label)) w->show();
}

void QtAppHandle::unminimize_window(std::string_view label) {
  // Clears only the minimized flag, so a maximized window comes back maximized.
  if (auto* w = window(label)) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
}

void QtAppHandle::focus_window(std::string_view label) {
  if (auto* w = window(label)) {
    w->raise();
    w->activateWindow();
  }
}

void QtAppHandle::hide_window(std::string_view label) {
  if (auto* w = window(label)) w->hide();
}

void QtAppHandle::close_window(std::string_view label) {
  if (auto* w = window(label)) w->close();
}

std::expected<void, std::string> QtAppHandle::set_app_menu(const core::AppMenu& menu) {
  app_menu_ = std::make_unique<AppMenuView>(menu);
  for (const auto& [label, w] : windows_) {
    if (w) w->addActions(app_menu_->actions());
  }
  return {};
}

std::expected<void, std::string> QtAppHandle::set_tray(core::TrayIcon tray) {
  tray_ = std::make_unique<TrayIconView>(std::move(tray));
  return {};
}

bool QtAppHandle::register_hotkey(const core::Hotkey& hotkey) {
  return hotkeys_ != nullptr && hotkeys_->register_hotkey(hotkey);
}

// Gives a copy and keeps the list. Read it before calling on_links, which discards it.
std::optional<std::vector<std::string>> QtAppHandle::launch_links() { return launch_links_; }

void QtAppHandle::on_links(std::function<void(std::vector<std::string>)> handler) {
  // Both run on the UI thread, right after the launch's links were read: from here on every
  // link goes to the subscriber.
  links_handler_ = std::move(handler);
  launch_links_.reset();
}

std::filesystem::path QtAppHandle::resource_dir() const {
  // A macOS bundle keeps them in Contents/Resources beside Contents/MacOS; elsewhere the build
  // lays them out in "resources" beside the executable.
  const std::filesystem::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
  // For example ".../Contents/MacOS" leads to ".../Contents/Resources". Both folder names must
  // match, so a plain folder called "MacOS" is not taken for a bundle.
  if (exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents") {
    return exe_dir.parent_path() / "Resources";
  }
  return exe_dir / "resources";
}

void QtAppHandle::exit(int code) {
  // Posted, so the caller finishes first; after close() the request is dropped.
  run_on_ui([code] { QApplication::exit(code); });
}

}  // namespace parloom::shell
