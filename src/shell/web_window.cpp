#include "shell/web_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineSettings>

#include "app/menubar.h"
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
          [this](QWebEnginePage::RenderProcessTerminationStatus, int) { render_process_ended(); });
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
  render_restarts_.started(core::Restarts::Clock::now());
  load(url);
}

// A render process that ends again at once is not started in a tight loop: each further reload
// waits longer, and after a few in a row the user is asked instead.
void WebWindow::render_process_ended() {
  bridge_->page_ended();
  if (QCoreApplication::closingDown()) return;
  const auto pause = render_restarts_.ended(core::Restarts::Clock::now());
  if (!pause) {
    show_page_ended();
    return;
  }
  QTimer::singleShot(static_cast<int>(pause->count()), this, [this] {
    render_restarts_.started(core::Restarts::Clock::now());
    reload();
  });
}

void WebWindow::load_again() {
  if (page_ended_ != nullptr) page_ended_->deleteLater();
  page_ended_ = nullptr;
  render_restarts_.reset();
  render_restarts_.started(core::Restarts::Clock::now());
  reload();
}

void WebWindow::show_page_ended() {
  if (page_ended_ != nullptr) return;
  const auto text = menubar::page_ended_text(menubar::ui_lang());
  const auto qtext = [](std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); };
  page_ended_ = new QWidget(this);
  page_ended_->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(page_ended_);
  auto* message = new QLabel(qtext(text.message), page_ended_);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignCenter);
  auto* button = new QPushButton(qtext(text.load_again), page_ended_);
  connect(button, &QPushButton::clicked, this, &WebWindow::load_again);
  layout->addStretch();
  layout->addWidget(message);
  layout->addWidget(button, 0, Qt::AlignHCenter);
  layout->addStretch();
  page_ended_->setGeometry(rect());
  page_ended_->show();
  page_ended_->raise();
}

void WebWindow::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  if (page_ended_ != nullptr) page_ended_->setGeometry(rect());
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
