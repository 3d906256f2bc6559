/*
 * Carries out what a page asks of the shell by service name. A call is looked up in a table, its
 * JSON arguments are parsed, and the handler either answers at once or moves the reply on into a
 * dialog, the opener or the updater, which answer later. Events travel the other way, through the
 * bridge that is expected to be the parent object: update progress, and file drops caught by a
 * filter on the view. Failures reach the page as error texts in the answer, not as exceptions.
 */
#include "shell/page_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <unordered_map>

#include "core/desktop.h"
#include "core/json_text.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/file_drop.h"
#include "shell/page_scheme.h"
#include "shell/self_update.h"

namespace parloom::shell {
namespace {

using core::ipc::Answer;
using core::ipc::ArgumentError;
using core::ipc::Args;
using nlohmann::json;

// Both event names below start with this prefix, and emit_to refuses it to pages. An event of the
// shell's own must carry it too, or a page could send it to another window.
constexpr std::string_view shell_event_prefix = "parloom://";
const QString file_drop_event = QStringLiteral("parloom://file-drop");
const QString update_progress_event = QStringLiteral("parloom://update-progress");

QString qstring(const std::string& text) { return QString::fromStdString(text); }

// Starts from an explicit array, so that no paths give [] and not null.
json path_list(const QStringList& paths) {
  json list = json::array();
  for (const QString& path : paths) list.push_back(path.toStdString());
  return list;
}

// The folders that hold the given items, each once, in the order first named.
std::expected<QStringList, std::string> containing_folders(const std::vector<std::string>& paths) {
  QStringList folders;
  for (const std::string& path : paths) {
    // The folder is the item's parent, also when the item is itself a folder: "/a/b.txt",
    // "/a/c.txt" and "/a/d" together give just "/a". One missing item fails the whole request,
    // before anything is opened.
    const QFileInfo item(qstring(path));
    if (!item.exists()) return std::unexpected("Pfad nicht gefunden: " + path);
    const QString folder = item.absolutePath();
    if (!folders.contains(folder)) folders << folder;
  }
  return folders;
}

}  // namespace

void open_outside(const QList<QUrl>& urls, std::function<void(std::optional<qsizetype> failed)> done) {
#ifdef Q_OS_MACOS
  // Stops at the first failure, leaving the later addresses unopened, and calls `done` once,
  // before this function returns.
  for (qsizetype i = 0; i < urls.size(); ++i) {
    if (!QDesktopServices::openUrl(urls[i])) return done(i);
  }
  done(std::nullopt);
#else
  // Qt's own way starts xdg-open with every descriptor of this process open.
  std::vector<std::string> targets;
  // One target is made per URL in the same order, so the index the opener reports also fits
  // `urls`. Folders go as plain paths, web addresses in encoded form.
  for (const QUrl& url : urls) {
    targets.push_back((url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)).toStdString());
  }
  core::open_on_desktop(std::move(targets), [done = std::move(done)](std::optional<std::size_t> failed) {
    done(failed ? std::optional<qsizetype>(static_cast<qsizetype>(*failed)) : std::nullopt);
  });
#endif
}

bool grants_feature(const QString& label, const QUrl& origin, QWebEnginePage::Feature feature) {
  return feature == QWebEnginePage::MediaAudioCapture && label == QLatin1String("meeting") &&
         origin.scheme() == QLatin1String(page_scheme) && origin.host() == QLatin1String(page_host) &&
         origin.port() == -1 && origin.userInfo().isEmpty();
}

std::expected<QUrl, std::string> https_address(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    return std::unexpected("Nur https-Adressen können geöffnet werden: " + text.toStdString());
  }
  return url;
}

PageServices::PageServices(QWebEnginePage* page, core::AppHandle& app, QObject* parent)
    : QObject(parent), page_(page), app_(app) {}

// Looked up on each use, since it depends on the view that shows the page now. Without a view it
// is null, and closing or hiding then does nothing although the page still gets its answer.
QWidget* PageServices::window() const {
  QWebEngineView* view = QWebEngineView::forPage(page_);
  return view == nullptr ? nullptr : view->window();
}

void PageServices::call(const std::string& name, const std::string& args_json, Reply reply) {
  using Handler = void (PageServices::*)(const Args&, Reply&);
  // Built on the first call and shared by all instances. The keys only point at their text, which
  // is sound for string literals but would not be for temporary strings.
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"dialog.openFiles", &PageServices::pick_files},
      {"dialog.openFolder", &PageServices::pick_folder},
      {"dialog.save", &PageServices::pick_save_path},
      {"opener.openUrl", &PageServices::open_url},
      {"opener.reveal", &PageServices::reveal},
      {"window.close", &PageServices::close_window},
      {"window.hide", &PageServices::hide_window},
      {"window.emitTo", &PageServices::emit_to},
      {"updater.check", &PageServices::check_for_update},
      {"updater.downloadAndInstall", &PageServices::download_and_install},
      {"process.relaunch", &PageServices::relaunch},
  };
  const auto handler = handlers.find(name);
  if (handler == handlers.end()) {
    reply(std::unexpected("Service " + name + " not found"));
    return;
  }
  // Empty text counts as an empty object, so a service that needs no arguments can be called
  // without any.
  auto parsed = args_json.empty() ? json::object() : core::parse_json_text(args_json);
  if (!parsed) {
    reply(std::unexpected("invalid args for service `" + name + "`: " + parsed.error()));
    return;
  }
  // Handlers take the reply by reference, so it is still here to report an argument error thrown
  // before the handler has moved it on.
  try {
    (this->*handler->second)(Args(name, *parsed), reply);
  } catch (const ArgumentError& e) {
    reply(std::unexpected(e.text));
  }
}

// The language comes from the parent bridge; with any other parent it is left empty.
void PageServices::open_dialog(FileDialogKind kind, const QString& default_name, Reply reply) {
  const auto* bridge = qobject_cast<IpcBridge*>(parent());
  // Window-modal and not waited for: a nested event loop inside a page's call could re-enter
  // the bridge.
  QFileDialog* dialog =
      file_dialog(window(), kind, default_name, bridge != nullptr ? bridge->page_language() : QString());
  // The reply lives in this connection until the dialog ends. `finished` comes for a cancelled
  // dialog as well as an accepted one, so the page is not left waiting after a cancel.
  connect(dialog, &QFileDialog::finished, dialog,
          [dialog, kind, reply = std::move(reply)](int result) {
            const QStringList chosen =
                result == QDialog::Accepted ? dialog->selectedFiles() : QStringList();
            // Picking files gives a list even for one file, and [] on cancel. The folder and save
            // dialogs give a single path, or null on cancel.
            if (kind == FileDialogKind::files) {
              reply(core::ipc::Value(path_list(chosen)));
            } else if (chosen.isEmpty()) {
              reply(nullptr);
            } else {
              reply(chosen.first().toStdString());
            }
          });
  // Returns at once, which is why the connection has to be made before it.
  dialog->open();
}

void PageServices::pick_files(const Args&, Reply& reply) {
  open_dialog(FileDialogKind::files, {}, std::move(reply));
}

void PageServices::pick_folder(const Args&, Reply& reply) {
  open_dialog(FileDialogKind::folder, {}, std::move(reply));
}

void PageServices::pick_save_path(const Args& args, Reply& reply) {
  open_dialog(FileDialogKind::save, qstring(args.required<std::string>("defaultName")), std::move(reply));
}

// The callbacks hold copies of what they need and a reference to the app handle, but not `this`:
// the page may close while the opener still runs. The app handle must outlive that work.
void PageServices::show_outside(const QList<QUrl>& urls, std::string failure, Reply reply) {
  // The answer goes out on the UI thread, however the opener was started.
  open_outside(urls, [&app = app_, urls, failure = std::move(failure), reply = std::move(reply)](
                         std::optional<qsizetype> failed) mutable {
    app.on_ui([urls, failure = std::move(failure), reply = std::move(reply), failed] {
      if (!failed) return reply(nullptr);
      // The opener reports only an index; the text shown to the page is `failure` followed by that
      // one path or address.
      const QUrl& url = urls[*failed];
      reply(std::unexpected(failure + (url.isLocalFile() ? url.toLocalFile() : url.toString()).toStdString()));
    });
  });
}

void PageServices::open_url(const Args& args, Reply& reply) {
  const auto url = https_address(qstring(args.required<std::string>("url")));
  if (!url) {
    reply(std::unexpected(url.error()));
    return;
  }
  show_outside({*url}, "Adresse konnte nicht geöffnet werden: ", std::move(reply));
}

void PageServices::reveal(const Args& args, Reply& reply) {
  // The file manager is asked for the folders; selecting the items themselves is not portable.
  const auto folders = containing_folders(args.required<std::vector<std::string>>("paths"));
  if (!folders) {
    reply(std::unexpected(folders.error()));
    return;
  }
  QList<QUrl> urls;
  for (const QString& folder : *folders) urls << QUrl::fromLocalFile(folder);
  show_outside(urls, "Ordner konnte nicht geöffnet werden: ", std::move(reply));
}

void PageServices::close_window(const Args&, Reply& reply) {
  // Answer first: closing may destroy the page together with this object.
  reply(nullptr);
  // Queued, so the window closes from the event loop after this call has returned, and not while a
  // method of this object is still running.
  if (QWidget* w = window()) QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
}

void PageServices::hide_window(const Args&, Reply& reply) {
  reply(nullptr);
  if (QWidget* w = window()) w->hide();
}

void PageServices::emit_to(const Args& args, Reply& reply) {
  const auto label = args.required<std::string>("label");
  const auto event = args.required<std::string>("event");
  // The shell's own events, such as file drops, come only from the shell.
  if (event.starts_with(shell_event_prefix)) {
    reply(std::unexpected("Ereignis " + event + " kann nicht gesendet werden"));
    return;
  }
  // A missing payload is sent as null. The answer below does not confirm that a window with this
  // label exists or that its page took the event.
  app_.emit_to(label, event, args.optional<json>("payload").value_or(json()));
  reply(nullptr);
}

void PageServices::check_for_update(const Args&, Reply& reply) {
  SelfUpdate* service = self_update();
  if (service == nullptr) {
    reply(std::unexpected(std::string("updates are not available in this build")));
    return;
  }
  // The service now owns the reply and answers it; nothing here may use it afterwards.
  service->check(std::move(reply));
}

void PageServices::download_and_install(const Args& args, Reply& reply) {
  const auto version = args.required<std::string>("version");
  SelfUpdate* service = self_update();
  if (service == nullptr) {
    reply(std::unexpected(std::string("updates are not available in this build")));
    return;
  }
  // The download's progress goes to the page that asked for it, and to no other.
  const QPointer<IpcBridge> asking(qobject_cast<IpcBridge*>(parent()));
  // The guarded pointer turns null when the bridge is destroyed, so progress that arrives after
  // the page has gone is dropped.
  auto progress = [asking](const json& event) {
    if (asking) asking->send_event(update_progress_event, qstring(core::to_json_text(event)));
  };
  service->download_and_install(version, std::move(progress), std::move(reply));
}

void PageServices::relaunch(const Args&, Reply& reply) {
  // The action may be unset, which is told to the page as an error. Otherwise the answer goes out
  // first, since nothing after a restart can be counted on to run.
  const auto& action = shell::relaunch();
  if (!action) {
    reply(std::unexpected(std::string("restart is not available")));
    return;
  }
  reply(nullptr);
  action();
}

// The filter belongs to the view and goes with it. The bridge is only watched, so a drag after its
// end is ignored. A drop of one file sends {"type":"drop","paths":["/a/b.txt"]}; a leave sends an
// empty list.
void watch_file_drops(QWebEngineView* view, IpcBridge* bridge) {
  const QPointer<IpcBridge> target(bridge);
  auto report = [target](const QString& type, const QStringList& paths) {
    if (!target) return;
    const json payload = {{"type", type.toStdString()}, {"paths", path_list(paths)}};
    target->send_event(file_drop_event, qstring(core::to_json_text(payload)));
  };
  view->installEventFilter(new FileDropFilter(std::move(report), view));
}

}  // namespace parloom::shell
