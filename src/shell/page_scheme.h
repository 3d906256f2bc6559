// The private scheme app://localhost that serves the pages compiled into the executable.
#pragma once

#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace parloom::shell {

inline constexpr const char* page_scheme = "app";
inline constexpr const char* page_host = "localhost";

// Registers the scheme with the web engine; must run before the QApplication exists.
void register_page_scheme();

// The resource that answers a request path: the exact file, else the name with ".html", else
// the name's folder "index.html", else the root "index.html" (the pages route the rest
// themselves). Empty when not even the root page exists, or for a path that climbs out.
QString resolve_page_resource(const QString& request_path);

QString mime_type_for(const QString& resource);

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace parloom::shell
