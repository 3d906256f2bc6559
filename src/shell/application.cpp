#include "shell/application.h"

#include <QApplication>
#include <QFileOpenEvent>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineProfile>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/context.h"
#include "app/lib.h"
#include "app/state.h"
#include "core/environment.h"
#include "core/ipc.h"
#include "core/notify.h"
#include "core/plist_read.h"
#include "core/process.h"
#include "core/run_guard.h"
#include "core/services.h"
#include "core/single_instance.h"
#include "core/thread_pool.h"
#include "core/utf8.h"
#include "integrations/quickaction.h"
#include "settings/paths.h"
#include "shell/page_scheme.h"
#include "shell/qt_app_handle.h"
#include "shell/self_update.h"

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
  core::set_own_env("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(number));
}

// Debug builds and test runs stop at a child started on the UI thread; a user's build names it.
core::UiThreadChildren ui_thread_children() {
#ifndef NDEBUG
  return core::UiThreadChildren::fatal;
#else
  return core::env_var("PARLOOM_STRICT_UI_THREAD") == "1" ? core::UiThreadChildren::fatal
                                                           : core::UiThreadChildren::reported;
#endif
}

// Every page is Parloom's own and comes from one origin, so all windows share one renderer
// process instead of one each. Flags the user gave the web engine stay in force.
void share_one_renderer() {
  const std::string flags = core::env_var("QTWEBENGINE_CHROMIUM_FLAGS").value_or("");
  const std::string joined = "--process-per-site " + flags;
  core::set_own_env("QTWEBENGINE_CHROMIUM_FLAGS", std::string(core::utf8::trim(joined)));
}

std::array<int, 2> signal_pipe{-1, -1};

void on_quit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &byte, 1);
}

// Every signal that would end Parloom without its exit and can be caught (closing the terminal
// that started it, a kill, Ctrl-C or Ctrl-\) ends it as its quit item does, so the exit hook
// stops every child and the web profile closes cleanly. Not QApplication::quit(): it first asks
// every window to close, and a window that only hides on close (main, meeting) cancels the quit.
// SIGPIPE stays ignored: a child that went away is no reason to end.
void quit_on_signals(QObject* owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe.data()) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    char byte = 0;
    [[maybe_unused]] auto n = ::read(signal_pipe[0], &byte, 1);
    QApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXCPU,
                           SIGXFSZ}) {
    ::sigaction(signal, &action, nullptr);
  }
}

// The toolkit ends the process with exit() when the display connection breaks (a logout), from
// deep inside the event loop: the exit hook runs from there, once, unless the loop returned.
std::function<void()>& exit_hook = *new std::function<void()>;
std::atomic<bool> exit_hook_ran{false};

void run_exit_hook_once() {
  if (!exit_hook_ran.exchange(true) && exit_hook) exit_hook();
}

void run_exit_hook_on_exit(std::function<void()> hook) {
  exit_hook = std::move(hook);
  std::atexit(run_exit_hook_once);
}

// Children that must not outlive Parloom, however it ends, are watched by the program beside it.
// Without it the servers still end with Parloom, but not what they started, nor the runs with a
// time limit: the installation is broken, and the user hears of it once.
void watch_children_past_the_end(const std::string& executable, const core::AppHandle& handle) {
  core::run_guard::use_program(std::filesystem::path(executable).parent_path() / guard_program, [&handle] {
    notify::notify(handle, "Parloom",
                   "Überwachung der Hintergrundprozesse nicht verfügbar: parloom-guard fehlt oder endet "
                   "immer wieder. Nach einem Absturz laufen gestartete Programme womöglich weiter – bitte "
                   "Parloom neu installieren.",
                   true);
  });
}

void set_identity() {
  const auto& id = lib::identity();
  QApplication::setApplicationName(QString::fromUtf8(id.product_name.data()));
  QApplication::setApplicationVersion(QString::fromUtf8(id.version.data()));
  QApplication::setDesktopFileName(QString::fromUtf8(id.identifier.data()));
}

void set_app_icon(const QtAppHandle& handle) {
  const auto icon = handle.resource_dir() / "icons" / "128x128.png";
  if (std::filesystem::is_regular_file(icon)) QApplication::setWindowIcon(QIcon(QString::fromStdString(icon)));
}

std::string working_directory() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The system's requests to open documents and links, as they arrive on the application object.
class OpenRequests final : public QObject {
 public:
  OpenRequests(QtAppHandle& handle, core::ipc::Context context)
      : handle_(handle), context_(context) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    if (url.scheme() == QLatin1String("parloom")) {
      handle_.receive_links({std::move(text)});
    } else {
      lib::open_request(context_, {std::move(text)});
    }
    return true;
  }

 private:
  QtAppHandle& handle_;
  core::ipc::Context context_;
};

// The restart after an update: the program now at the executable's path, on its own, without the
// arguments of this start. It is the user's Parloom, not a child of this one: nothing ends it.
// Started from a thread of its own: this is still the UI thread.
void start_again(const std::string& executable) {
  std::thread([&executable] {
    const auto started = core::start_for_user({executable});
    if (!started) std::fprintf(stderr, "parloom: restart failed: %s\n", started.error().message.c_str());
  }).join();
}

}  // namespace

int run(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // Before anything reads the settings: their built-in knowledge base's URL is probed this way.
  lib::hand_in_local_url_probe();
  // Taken now: an update renames a new program over this path while this one runs.
  const std::string executable = quickaction::current_exe_string().value_or(args.front());
  // Taken first: the launch's relative paths count from here, wherever they are checked.
  const std::string launch_dir = working_directory();
  // Whatever an earlier version left open becomes private before anything is written into it.
  if (auto made = paths::make_data_dir(); !made) {
    std::fprintf(stderr, "parloom: the data directory cannot be made: %s\n", made.error().c_str());
  }
  // A second launch hands its arguments to the running instance and ends before any window. The
  // claim is made in the data directory, so a start from cron, su or ssh without the session's
  // runtime folder still meets the running instance.
  auto instance = core::claim_instance(paths::dir(paths::DirKind::Data) / "instance",
                                       core::instance_dir(lib::identity().identifier),
                                       {.argv = args, .cwd = launch_dir});
  if (instance.handed_off) return 0;
  if (instance.other_instance) {
    std::fprintf(stderr, "parloom: Parloom is running but did not take this start: %s\n",
                 instance.error.c_str());
    // After an update's restart nobody reads stderr: the user learns why no Parloom came up.
    if (instance.still_ending) {
      notify::notify("Parloom",
                     "Parloom wurde nicht gestartet: Das zuvor laufende Parloom beendet sich noch. Bitte "
                     "Parloom gleich noch einmal starten.",
                     true);
    }
    return 1;
  }
  if (!instance.listener) {
    std::fprintf(stderr, "parloom: Parloom does not start, so that no second one works on the same data: %s\n",
                 instance.error.c_str());
    return 1;
  }
  if (!instance.listener->takes_handoffs()) {
    std::fprintf(stderr, "parloom: running without hand-off of later launches: %s\n",
                 instance.error.c_str());
  } else if (!instance.passed_over.empty()) {
    std::fprintf(stderr, "parloom: the instance socket is in the data directory: %s\n",
                 instance.passed_over.c_str());
  }

  enable_devtools_if_asked();
  share_one_renderer();
  register_page_scheme();
  // The web engine shares one GL context between its views; it must be asked for up front.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // Closing a window never ends Parloom: it lives in the tray, and "main" only hides.
  QApplication::setQuitOnLastWindowClosed(false);
  set_identity();
  quit_on_signals(&app);

  // A named profile keeps page-local storage across restarts; the default one is off the record.
  auto* profile = new QWebEngineProfile(QStringLiteral("parloom"), &app);
  profile->installUrlSchemeHandler(page_scheme, new PageSchemeHandler(profile));

  // This thread is the UI thread from here on; it must never wait for a child.
  core::set_ui_thread_check([ui = std::this_thread::get_id()] { return std::this_thread::get_id() == ui; },
                            ui_thread_children());
  auto pool = std::make_unique<core::ThreadPool>();
  // The handle and the shared state are never destroyed: threads that nobody waits for at exit
  // (a session's reader, a question, a banner's waiter) still reach them while the process ends.
  auto& handle = *new QtAppHandle(profile);
  set_app_icon(handle);
  watch_children_past_the_end(executable, handle);
  core::plist_read::use_program(std::filesystem::path(executable).parent_path() / plist_program);
  SharedState& state = *make_shared_state().release();
  const core::ipc::Context context{handle, state};
  core::ipc::Dispatcher dispatcher(lib::command_table(state), context, *pool);
  handle.set_dispatcher(&dispatcher);
  handle.set_hotkey_handler([context](const core::Hotkey& hotkey, core::KeyState key_state) {
    context::handle_hotkey(context, hotkey, key_state);
  });
  const capture::SharedTextRoute route = lib::shared_text_route(state.pipeline);

  // The desktop hands links over as launch arguments; those are the link service's, not paths.
  const auto launch_links = lib::link_arguments(args);
  handle.set_launch_links(launch_links.value_or(std::vector<std::string>{}));
  const capture::Launch launch{.argv = launch_links ? std::vector<std::string>{args.front()} : args,
                               .dir = launch_dir};
  OpenRequests open_requests(handle, context);
  app.installEventFilter(&open_requests);

  bool relaunch_asked = false;
  set_relaunch([&relaunch_asked] {
    relaunch_asked = true;
    QApplication::exit(0);
  });
  set_self_update(new SelfUpdate(built_update_config(executable), handle.downloads(),
                                 [&pool](std::function<void()> task) { pool->submit(std::move(task)); }, &app));

  core::Services services;
  handle.build_window(lib::main_window_config());
  QTimer::singleShot(0, &app, [&] {
    const lib::Background background = [&pool](std::function<void()> task) { pool->submit(std::move(task)); };
    if (auto ready = lib::setup(context, launch, route, services, background); !ready) {
      std::fprintf(stderr, "parloom: start-up failed: %s\n", ready.error().c_str());
      QApplication::exit(1);
    }
  });
  instance.listener->serve([&handle, context, &route](core::Handoff handoff) {
    if (auto links = lib::link_arguments(handoff.argv)) {
      handle.receive_links(std::move(*links));
    } else if (handoff.argv.size() <= 1) {
      // Starting the program from the desktop's launcher again is this desktop's Dock click.
      lib::reopen(context.app);
    } else {
      lib::second_instance(context, {.argv = std::move(handoff.argv), .dir = std::move(handoff.cwd)}, route);
    }
  });

  // Starts from here on wait for this instance to be gone and then run themselves: a hand-off
  // taken now would only reach windows that are about to close.
  run_exit_hook_on_exit([context, listener = instance.listener.get()] {
    listener->stop_serving();
    lib::on_exit(context);
  });
  // A restart ends this process as a success, whatever the event loop gave.
  const int loop_code = QApplication::exec();
  const int code = relaunch_asked ? 0 : loop_code;
  run_exit_hook_once();
  // Session readers and pool tasks may still write in the data folder until the process is gone;
  // a start meanwhile must not take it, sweep their temporaries or close their pushes.
  core::keep_until_process_end(std::move(instance.listener));
  handle.close();
  if (relaunch_asked) start_again(executable);
  // Idle services end at once; the pool and the services share one grace.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const bool pool_done = pool->shutdown(std::chrono::seconds(2));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool services_done = services.stop(std::max(left, std::chrono::milliseconds(0)));
  if (!pool_done || !services_done) {
    // A task still waits on something without a time limit. It may not outlive the objects it
    // answers through, so the process ends here, as a running task's request does at exit.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace parloom::shell
