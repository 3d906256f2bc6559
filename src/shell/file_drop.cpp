#include "shell/file_drop.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QEvent>
#include <QMimeData>
#include <QUrl>
#include <string_view>

#include "core/utf8.h"

namespace parloom::shell {
namespace {

struct LocalFiles {
  bool any = false;
  QStringList paths;
};

// Whether a local file's path is valid UTF-8. One that is not has no text a page could hand back:
// read as text it names another file, or none.
bool path_is_text(const QUrl& url) {
  const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
  return core::utf8::is_valid(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// The drag's local files, and the paths of those named in valid UTF-8.
LocalFiles local_files(const QMimeData* mime) {
  LocalFiles files;
  if (mime == nullptr || !mime->hasUrls()) return files;
  for (const QUrl& url : mime->urls()) {
    if (!url.isLocalFile()) continue;
    files.any = true;
    if (path_is_text(url)) files.paths << url.toLocalFile();
  }
  return files;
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
      // A drag of local files is taken even when none has a usable name: the web view would open it.
      const LocalFiles files = local_files(drop->mimeData());
      if (!files.any) break;
      const QStringList& paths = files.paths;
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
