// Files dragged from the desktop onto a window, as the pages see them.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

namespace parloom::shell {

// Takes drags that carry local files away from the web view (which would otherwise navigate to
// a dropped file) and reports them as "enter", "over", "drop" or "leave" with the local paths; a
// file whose path is not valid UTF-8 is left out. Drags of anything else, such as text moved
// inside the page, pass through untouched.
class FileDropFilter final : public QObject {
  Q_OBJECT
 public:
  using Report = std::function<void(const QString& type, const QStringList& paths)>;

  FileDropFilter(Report report, QObject* parent);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Report report_;
  // A leave is reported only for a drag whose enter was taken.
  bool dragging_ = false;
};

}  // namespace parloom::shell
