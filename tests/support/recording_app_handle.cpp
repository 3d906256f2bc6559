/*
 * Requests are logged as short texts in calls_, and those with a lasting effect also update a
 * matching field under the same lock. All this state is shared through mutex_, so code under test
 * may call from other threads while the test reads, and the getters hand out copies that stay
 * valid after unlocking. UI work takes its own path: run_on_ui queues it, wait_for_ui_work waits
 * for it, and run_ui_queue executes it on the calling thread. Answers such as menu errors and held
 * hotkeys must be set before the request they are to affect.
 */
#include "support/recording_app_handle.h"

#include <algorithm>

#include "core/json_text.h"
#include "core/process.h"

namespace parloom::testing {

// Takes mutex_ itself, and that mutex is not recursive, so methods already holding it push to
// calls_ directly.
void RecordingAppHandle::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

bool RecordingAppHandle::wait_for_session_ends(std::size_t count, std::chrono::milliseconds timeout) const {
  // The lock is taken anew for each check, so threads can emit between polls. A count of 0 holds
  // at the first check.
  const auto ended = [&] {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [](const Event& e) {
             // value() throws on anything but an object, hence the is_object() test before it; an
             // object without "event" yields null, which does not match.
             return e.name == "engine-event" && e.payload.is_object() &&
                    e.payload.value("event", nlohmann::json()) == "session_done";
           }) >= static_cast<std::ptrdiff_t>(count);
  };
  return core::poll_until(ended, std::chrono::steady_clock::now() + timeout);
}

void RecordingAppHandle::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({"", std::string(event), payload, core::to_json_text(payload)});
  calls_.push_back("emit " + std::string(event));
}

void RecordingAppHandle::emit_all_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // Converting to nlohmann::json sorts the members, so the text is made from the ordered payload:
  // {"b":1,"a":2} keeps b first only there.
  events_.push_back({"", std::string(event), payload, core::to_json_text(payload)});
  calls_.push_back("emit " + std::string(event));
}

void RecordingAppHandle::emit_to(std::string_view label, std::string_view event,
                                 const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), payload, core::to_json_text(payload)});
  calls_.push_back("emit " + std::string(event) + " to " + std::string(label));
}

void RecordingAppHandle::run_on_ui(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    ui_queue_.push_back(std::move(work));
  }
  // Notifying after the lock is released spares the woken waiter from blocking on mutex_ at once.
  queued_.notify_all();
}

bool RecordingAppHandle::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

bool RecordingAppHandle::window_exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return open_windows_.contains(label);
}

void RecordingAppHandle::build_window(const WindowSpec& window_spec) {
  std::lock_guard lock(mutex_);
  calls_.push_back("build " + std::string(window_spec.label));
  built_.push_back(window_spec);
  // Building a label twice leaves two entries in built_ but one here, so a single close makes
  // window_exists false.
  open_windows_.emplace(window_spec.label);
}

void RecordingAppHandle::show_window(std::string_view label) { record("show " + std::string(label)); }

void RecordingAppHandle::unminimize_window(std::string_view label) {
  record("unminimize " + std::string(label));
}

void RecordingAppHandle::focus_window(std::string_view label) { record("focus " + std::string(label)); }

// Changes no state: a hidden window still exists for window_exists, unlike a closed one.
void RecordingAppHandle::hide_window(std::string_view label) { record("hide " + std::string(label)); }

void RecordingAppHandle::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  calls_.push_back("close " + std::string(label));
  // Closing a label that is not open is still logged but changes nothing.
  if (auto it = open_windows_.find(label); it != open_windows_.end()) open_windows_.erase(it);
}

std::expected<void, std::string> RecordingAppHandle::set_app_menu(const AppMenu& menu) {
  std::lock_guard lock(mutex_);
  calls_.push_back("app-menu");
  // The attempt is already logged, and an earlier menu stays in place. The error is kept, so later
  // calls fail too.
  if (app_menu_error_) return std::unexpected(*app_menu_error_);
  app_menu_ = menu;
  return {};
}

std::expected<void, std::string> RecordingAppHandle::set_tray(TrayIcon tray) {
  std::lock_guard lock(mutex_);
  calls_.push_back("tray");
  if (tray_error_) return std::unexpected(*tray_error_);
  tray_ = std::move(tray);
  return {};
}

bool RecordingAppHandle::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  calls_.push_back("hotkey " + describe(hotkey));
  // Only held combinations are refused. Registering the same free one twice succeeds twice and
  // lists it twice.
  if (std::ranges::find(held_hotkeys_, hotkey) != held_hotkeys_.end()) return false;
  hotkeys_.push_back(hotkey);
  return true;
}

std::optional<std::vector<std::string>> RecordingAppHandle::launch_links() {
  std::lock_guard lock(mutex_);
  calls_.push_back("launch-links");
  return launch_links_;
}

void RecordingAppHandle::on_links(std::function<void(std::vector<std::string>)> handler) {
  std::lock_guard lock(mutex_);
  calls_.push_back("subscribe-links");
  links_handler_ = std::move(handler);
}

// Returns to the caller and the process goes on; a second call overwrites the code.
void RecordingAppHandle::exit(int code) {
  std::lock_guard lock(mutex_);
  calls_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

std::filesystem::path RecordingAppHandle::resource_dir() const {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

void RecordingAppHandle::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

void RecordingAppHandle::fail_app_menu(std::string error) {
  std::lock_guard lock(mutex_);
  app_menu_error_ = std::move(error);
}

void RecordingAppHandle::fail_tray(std::string error) {
  std::lock_guard lock(mutex_);
  tray_error_ = std::move(error);
}

void RecordingAppHandle::hold_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(mutex_);
  held_hotkeys_.push_back(hotkey);
}

void RecordingAppHandle::set_launch_links(std::optional<std::vector<std::string>> links) {
  std::lock_guard lock(mutex_);
  launch_links_ = std::move(links);
}

std::size_t RecordingAppHandle::run_ui_queue() {
  std::size_t ran = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (ui_queue_.empty()) return ran;
      // The item leaves the queue before it runs, and runs unlocked, because it may call this
      // handle again. If one queued item posts another, the loop picks that up too and returns 2.
      work = std::move(ui_queue_.front());
      ui_queue_.pop_front();
    }
    work();
    ++ran;
  }
}

bool RecordingAppHandle::wait_for_ui_work(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers work queued before the wait began as well as spurious wakeups. Nothing is
  // taken from the queue.
  return queued_.wait_for(lock, timeout, [&] { return !ui_queue_.empty(); });
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingAppHandle::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<WindowSpec> RecordingAppHandle::built_windows() const {
  std::lock_guard lock(mutex_);
  return built_;
}

std::optional<AppMenu> RecordingAppHandle::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::optional<TrayIcon> RecordingAppHandle::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<Hotkey> RecordingAppHandle::hotkeys() const {
  std::lock_guard lock(mutex_);
  return hotkeys_;
}

// The copy lets a test call the handler without holding mutex_; it is empty until on_links has
// been called.
std::function<void(std::vector<std::string>)> RecordingAppHandle::links_handler() const {
  std::lock_guard lock(mutex_);
  return links_handler_;
}

std::optional<int> RecordingAppHandle::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

}  // namespace parloom::testing
