#include "shell/file_drop.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QMimeData>
#include <QUrl>

namespace parloom::shell {
namespace {

QStringList local_paths(const QMimeData* mime) {
  QStringList paths;
  if (mime == nullptr || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  return paths;
}

}  // namespace

FileDropFilter::FileDropFilter(Report report, QObject* parent)
    : QObject(parent), report_(std::move(report)) {}

bool FileDropFilter::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QStringList paths = local_paths(drop->mimeData());
      if (paths.isEmpty()) break;
      drop->acceptProposedAction();
      if (event->type() == QEvent::Drop) {
        dragging_ = false;
        report_(QStringLiteral("drop"), paths);
      } else {
        const bool entering = !dragging_;
        dragging_ = true;
        report_(entering ? QStringLiteral("enter") : QStringLiteral("over"), paths);
      }
      return true;
    }
    case QEvent::DragLeave:
      if (!dragging_) break;
      dragging_ = false;
      report_(QStringLiteral("leave"), {});
      return true;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace parloom::shell
