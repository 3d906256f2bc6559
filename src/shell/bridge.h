// The object "ipc" on each page's web channel: requests in, replies and events out.
#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/ipc.h"

class QWebEnginePage;

namespace parloom::shell {

class PageServices;

class IpcBridge final : public QObject {
  Q_OBJECT
 public:
  IpcBridge(core::ipc::Dispatcher& dispatcher, QWebEnginePage* page);

  Q_INVOKABLE void invoke(int id, const QString& name, const QString& args_json);
  // A slice of a long argument text; the invoke of the same id brings the last one.
  Q_INVOKABLE void invokePart(int id, const QString& args_json_part);
  // The shell's own services for this page (dialogs, opener, its window); answered on `reply`
  // like a command, with ids from the same sequence.
  Q_INVOKABLE void service(int id, const QString& name, const QString& args_json);
  // The page's script has connected: events held until now go out.
  Q_INVOKABLE void ready();
  // The page has taken in one part of a long answer and asks for the next.
  Q_INVOKABLE void next(int id);
  // The page has taken `count` more events.
  Q_INVOKABLE void taken(int count);
  // The language the page shows its texts in (the code on its root element), which the shell's
  // own dialogs over it speak too.
  Q_INVOKABLE void language(const QString& code);

  const QString& page_language() const { return language_; }

  // The page's render process ended: nothing it was sent will be taken, and what comes until the
  // page is back waits as for a page that loads.
  void page_ended();

  // `hold` is kept until the page has taken the event: whoever waits for its release waits for
  // the page, not for a queue in between.
  void send_event(const QString& name, const QString& payload_json, std::shared_ptr<const void> hold = nullptr);

 signals:
  // A long list answer comes as parts, each the JSON text of a run of its elements, before the
  // reply that carries the last run; the page joins them and asks for each part after the first
  // once it has read the one before, so it takes them in at its own pace.
  void replyPart(int id, const QString& json);
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& json);

 private:
  bool page_is_ours() const;
  void release_holds();
  // A new document takes over the page: what the one before asked for is answered to nobody.
  void new_document();

  void answer(int id, const core::ipc::Answer& answer);
  void send_reply(int id, bool ok, QStringList slices);

  core::ipc::Dispatcher& dispatcher_;
  QWebEnginePage* page_;
  PageServices* services_;
  // Events for a page that is still loading wait here, the latest ones when there are many; they
  // count as taken at once, so nobody waits for a page that may never come.
  bool ready_ = false;
  QList<QPair<QString, QString>> held_;
  // A page that loads anew takes nothing its predecessor was sent.
  bool loading_ = false;
  QString language_;
  // One entry per event sent and not yet taken, oldest first: its hold, or none. The page counts
  // every event it takes, so every event has its entry.
  std::deque<std::shared_ptr<const void>> awaiting_;
  // Which document of the page the requests come from. A page that loads anew numbers its
  // requests from 1 again, so an answer to a request of the document before would reach the new
  // one's request of that number.
  std::uint64_t document_ = 0;
  // The parts of long answers that the page has not asked for yet, by request id.
  struct Unsent {
    int id;
    bool ok;
    QStringList slices;
  };
  QList<Unsent> unsent_;
  // The argument texts arriving in slices, by request id, oldest first.
  std::deque<std::pair<int, std::string>> arriving_;
};

// Installs the channel and the bootstrap of window.__parloom into a page, before its scripts.
IpcBridge* attach_bridge(QWebEnginePage* page, core::ipc::Dispatcher& dispatcher);

}  // namespace parloom::shell
