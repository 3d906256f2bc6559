#include "shell/web_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWebEngineSettings>

#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/page_scheme.h"
#include "shell/page_services.h"

namespace parloom::shell {

bool is_page_url(const QUrl& url) {
  return url.scheme() == QLatin1String(page_scheme) && url.host() == QLatin1String(page_host);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_page_url(url)) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked && url.scheme() == QLatin1String("https")) {
    open_outside({url}, [](std::optional<qsizetype>) {});
  }
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // Pages open outside addresses through the opener; a page never spawns another browser window.
  return nullptr;
}

bool AppPage::javaScriptConfirm(const QUrl&, const QString& message) {
  const auto* bridge = findChild<IpcBridge*>(QString(), Qt::FindDirectChildrenOnly);
  const auto box = confirmation_box(QWebEngineView::forPage(this), message,
                                    bridge != nullptr ? bridge->page_language() : QString());
  return box->exec() == QMessageBox::Yes;
}

WebWindow::WebWindow(const lib::WindowConfig& config, QWebEngineProfile* profile,
                     core::ipc::Dispatcher& dispatcher)
    : label_(QString::fromUtf8(config.label.data(), static_cast<qsizetype>(config.label.size()))) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new AppPage(profile, this);
  // Copy buttons write through the Clipboard API, which the engine refuses unless allowed. Only
  // writing: a page never reads what the user has on the clipboard.
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  page->settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
  bridge_ = attach_bridge(page, dispatcher);
  setPage(page);
  watch_file_drops(this, bridge_);
  // Asked the first time a page wants a device; nobody is there to answer a prompt, so the
  // window decides by itself.
  connect(page, &QWebEnginePage::featurePermissionRequested, page,
          [page, label = label_](const QUrl& origin, QWebEnginePage::Feature feature) {
            page->setFeaturePermission(origin, feature,
                                       grants_feature(label, origin, feature)
                                           ? QWebEnginePage::PermissionGrantedByUser
                                           : QWebEnginePage::PermissionDeniedByUser);
          });
  // The render process can end under a page (a crash, an out-of-memory kill), also under the
  // windows that only hide and so are never built again: each gets its page back, and nobody
  // waits for what the ended page would have taken.
  connect(page, &QWebEnginePage::renderProcessTerminated, this,
          [this, bridge = bridge_](QWebEnginePage::RenderProcessTerminationStatus, int) {
            bridge->page_ended();
            if (QCoreApplication::closingDown()) return;
            QTimer::singleShot(0, this, [this] { reload(); });
          });
  // A page's window.close() asks its window to close, which the close rule may turn into a hide.
  connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close);
  setWindowTitle(QString::fromUtf8(config.title.data(), static_cast<qsizetype>(config.title.size())));
  resize(config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) setMinimumSize(config.min_width, config.min_height);
  apply_frame(config);
  QUrl url;
  url.setScheme(page_scheme);
  url.setHost(page_host);
  url.setPath(QStringLiteral("/") +
              QString::fromUtf8(config.page.data(), static_cast<qsizetype>(config.page.size())));
  load(url);
}

void WebWindow::apply_frame(const lib::WindowConfig& config) {
  // Linux has no transparent title bar over the page: such windows get the system's own.
  if (config.frame == core::WindowFrame::none) setWindowFlag(Qt::FramelessWindowHint);
  if (config.always_on_top) setWindowFlag(Qt::WindowStaysOnTopHint);
  if (config.centred) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->availableGeometry();
      move(area.center() - QPoint(config.width / 2, config.height / 2));
    }
  }
}

void WebWindow::closeEvent(QCloseEvent* event) {
  if (lib::close_hides(label_.toStdString())) {
    event->ignore();
    hide();
    return;
  }
  event->accept();
}

}  // namespace parloom::shell
