#include "shell/web_window.h"

#include <QDesktopServices>

#include "shell/bridge.h"
#include "shell/page_scheme.h"
#include "shell/page_services.h"

namespace parloom::shell {

bool is_page_url(const QUrl& url) {
  return url.scheme() == QLatin1String(page_scheme) && url.host() == QLatin1String(page_host);
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  if (is_page_url(url)) return true;
  if (is_main_frame && type == NavigationTypeLinkClicked && url.scheme() == QLatin1String("https")) {
    QDesktopServices::openUrl(url);
  }
  return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
  // Pages open outside addresses through the opener; a page never spawns another browser window.
  return nullptr;
}

WebWindow::WebWindow(const lib::WindowConfig& config, QWebEngineProfile* profile,
                     core::ipc::Dispatcher& dispatcher)
    : label_(QString::fromUtf8(config.label.data(), static_cast<qsizetype>(config.label.size()))) {
  setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new AppPage(profile, this);
  bridge_ = attach_bridge(page, dispatcher);
  setPage(page);
  watch_file_drops(this, bridge_);
  setWindowTitle(QString::fromUtf8(config.title.data(), static_cast<qsizetype>(config.title.size())));
  resize(config.width, config.height);
  setMinimumSize(config.min_width, config.min_height);
  QUrl url;
  url.setScheme(page_scheme);
  url.setHost(page_host);
  url.setPath(QStringLiteral("/") +
              QString::fromUtf8(config.page.data(), static_cast<qsizetype>(config.page.size())));
  load(url);
}

}  // namespace parloom::shell
