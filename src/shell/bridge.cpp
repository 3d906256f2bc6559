/*
 * Carries calls between a web page and the program over a Qt web channel. A request enters through
 * invoke, its longer arguments sent ahead through invokePart, and goes to the dispatcher; the
 * answer returns on the UI thread and leaves through send_reply, whole or slice by slice as the
 * page calls next. Events are held until the page calls ready, then tracked until it reports them
 * taken. A document number ties requests to the page load they came from. Attach the bridge before
 * loading the page, since its script runs at document creation.
 */
#include "shell/bridge.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <algorithm>

#include "app/lib.h"
#include "core/json_text.h"
#include "shell/page_scheme.h"
#include "shell/page_services.h"

namespace parloom::shell {
namespace {

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) qFatal("missing resource %s", qPrintable(path));
  return QString::fromUtf8(file.readAll());
}

// The web channel's client library and the bootstrap, as one script that runs before the page's.
const QString& bootstrap_source() {
  static const QString source = [] {
    // The version goes in as JSON text, so 1.2 becomes a script literal with its quotes. The
    // replace below touches only the bootstrap, not the library in front of it.
    const std::string version = core::to_json_text(nlohmann::json(std::string(lib::identity().version)));
    return read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
           read_resource(QStringLiteral(":/shell/bridge_bootstrap.js"))
               .replace(QStringLiteral("__PARLOOM_VERSION__"), QString::fromStdString(version));
  }();
  return source;
}

constexpr qsizetype held_limit = 64;
constexpr qsizetype unsent_limit = 16;

QString answer_text(const core::ipc::Answer& answer) {
  return QString::fromStdString(
      core::to_json_text(answer ? *answer : core::ipc::Value(answer.error())));
}

}  // namespace

IpcBridge::IpcBridge(core::ipc::Dispatcher& dispatcher, QWebEnginePage* page)
    : QObject(page),
      dispatcher_(dispatcher),
      page_(page),
      services_(new PageServices(page, dispatcher.app(), this)) {
  connect(page, &QWebEnginePage::loadStarted, this, [this] {
    loading_ = true;
    release_holds();
    new_document();
  });
  connect(page, &QWebEnginePage::loadFinished, this, [this] { loading_ = false; });
}

void IpcBridge::release_holds() { awaiting_.clear(); }

// Callbacks still under way carry the old number and drop their answers when it no longer matches.
// The lists are cleared along with it, because the next document uses the same ids again.
void IpcBridge::new_document() {
  ++document_;
  unsent_.clear();
  arriving_.clear();
}

void IpcBridge::page_ended() {
  release_holds();
  new_document();
  // A plain reload leaves ready_ set; clearing it here makes send_event queue into held_ until the
  // page calls ready again.
  ready_ = false;
}

bool IpcBridge::page_is_ours() const {
  const QUrl url = page_->url();
  return url.scheme() == QLatin1String(page_scheme) && url.host() == QLatin1String(page_host);
}

void IpcBridge::answer(int id, const core::ipc::Answer& result) {
  emit reply(id, result.has_value(), answer_text(result));
}

void IpcBridge::invoke(int id, const QString& name, const QString& args_json) {
  if (!page_is_ours()) {
    answer(id, std::unexpected(std::string("page not allowed")));
    return;
  }
  // The window may be gone by the time a slow command answers. The answer's text is built, and
  // turned into the page's strings, where the command ran; the UI thread only passes it on.
  std::string args = args_json.toStdString();
  // Parts "[1," and "2" under id 7, followed by an invoke of 7 with "]", give "[1,2]". Without
  // earlier parts the arguments stand alone.
  const auto started = std::ranges::find(arriving_, id, &std::pair<int, std::string>::first);
  if (started != arriving_.end()) {
    args = std::move(started->second).append(args);
    arriving_.erase(started);
  }
  QPointer<IpcBridge> self(this);
  core::AppHandle& app = dispatcher_.app();
  core::ipc::Request request{name.toStdString(), std::move(args), {}};
  // This may run off the UI thread, so the app and the current document number are captured now,
  // and self is looked into only inside run_on_ui.
  request.respond_text = [self, id, &app, document = document_](core::ipc::Reply reply) {
    QStringList slices;
    slices.reserve(static_cast<qsizetype>(reply.slices.size()));
    for (auto& slice : reply.slices) {
      slices.append(QString::fromStdString(slice));
      // Swapping with an empty string frees each slice once it is converted, so a long answer is
      // not kept twice in full.
      std::string().swap(slice);
    }
    app.run_on_ui([self, id, document, ok = reply.ok, slices = std::move(slices)]() mutable {
      if (self && self->document_ == document) self->send_reply(id, ok, std::move(slices));
    });
  };
  dispatcher_.dispatch(std::move(request));
}

void IpcBridge::invokePart(int id, const QString& args_json_part) {
  if (!page_is_ours()) return;
  // Each slice becomes bytes as it comes, so no single turn converts the whole text.
  auto started = std::ranges::find(arriving_, id, &std::pair<int, std::string>::first);
  if (started == arriving_.end()) {
    // A page that was reloaded midway never sends the rest of what it began.
    if (arriving_.size() >= static_cast<std::size_t>(unsent_limit)) arriving_.pop_front();
    started = arriving_.insert(arriving_.end(), {id, std::string()});
  }
  started->second.append(args_json_part.toStdString());
}

// Needs at least one slice. Of three, the first goes out at once as a part and two wait; one call
// of next sends the second as a part, another sends the third as the closing reply.
void IpcBridge::send_reply(int id, bool ok, QStringList slices) {
  if (slices.size() == 1) {
    emit reply(id, ok, slices.first());
    return;
  }
  // A page that was reloaded never asks for the rest of what it wanted before.
  if (unsent_.size() >= unsent_limit) unsent_.removeFirst();
  const QString first = slices.takeFirst();
  // Stored before the emit, so that a call of next finds the rest already in place.
  unsent_.append({id, ok, std::move(slices)});
  emit replyPart(id, first);
}

void IpcBridge::next(int id) {
  for (qsizetype i = 0; i < unsent_.size(); ++i) {
    Unsent& waiting = unsent_[i];
    if (waiting.id != id) continue;
    const QString slice = waiting.slices.takeFirst();
    if (!waiting.slices.isEmpty()) {
      emit replyPart(id, slice);
      return;
    }
    // Copied first, because waiting refers into the list and is invalid after removeAt. An entry
    // is removed with its last slice, so takeFirst above finds one.
    const bool ok = waiting.ok;
    unsent_.removeAt(i);
    emit reply(id, ok, slice);
    return;
  }
}

void IpcBridge::service(int id, const QString& name, const QString& args_json) {
  if (!page_is_ours()) {
    answer(id, std::unexpected(std::string("page not allowed")));
    return;
  }
  QPointer<IpcBridge> self(this);
  services_->call(name.toStdString(), args_json.toStdString(),
                  [self, id, document = document_](const core::ipc::Answer& result) {
                    if (self && self->document_ == document) self->answer(id, result);
                  });
}

void IpcBridge::send_event(const QString& name, const QString& payload_json, std::shared_ptr<const void> hold) {
  if (!ready_) {
    held_.append({name, payload_json});
    // The 65th event pushes out the oldest. The hold is not stored here, so a waiting event blocks
    // nobody.
    if (held_.size() > held_limit) held_.removeFirst();
    return;
  }
  if (!page_is_ours()) return;
  emit event(name, payload_json);
  awaiting_.push_back(loading_ ? nullptr : std::move(hold));
}

void IpcBridge::taken(int count) {
  // A count larger than the queue stops when it is empty.
  for (int i = 0; i < count && !awaiting_.empty(); ++i) awaiting_.pop_front();
}

void IpcBridge::language(const QString& code) {
  // What a page of another origin says is not taken, as nothing else it sends is.
  if (page_is_ours()) language_ = code;
}

void IpcBridge::ready() {
  loading_ = false;
  // Done before the early return, because after a reload ready_ is still true and this clean-up is
  // still needed.
  release_holds();
  // The document's script connects before it asks for anything.
  new_document();
  if (ready_ || !page_is_ours()) return;
  ready_ = true;
  for (const auto& [name, payload] : std::exchange(held_, {})) {
    emit event(name, payload);
    // The page counts these events too, so they get entries, though without holds.
    awaiting_.emplace_back();
  }
}

IpcBridge* attach_bridge(QWebEnginePage* page, core::ipc::Dispatcher& dispatcher) {
  auto* bridge = new IpcBridge(dispatcher, page);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("ipc"), bridge);
  page->setWebChannel(channel);

  QWebEngineScript script;
  script.setName(QStringLiteral("parloom-bridge"));
  script.setSourceCode(bootstrap_source());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The channel's transport object lives in the main world by default, and page scripts can see
  // only what is defined there.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  return bridge;
}

}  // namespace parloom::shell
