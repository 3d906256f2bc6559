/*
 * Answers the engine's requests for app pages from the files compiled into the executable. A
 * request must name the expected host; its path is then mapped to one existing resource, and that
 * file goes back with a content type read from its suffix. Nothing is remembered between requests,
 * so each one is resolved afresh.
 */
#include "shell/page_scheme.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace parloom::shell {
namespace {

const QString resource_root = QStringLiteral(":/ui/");

// A folder does not count as a file, so a request for a folder's name moves on to the later
// candidates.
bool is_resource_file(const QString& relative) {
  return QFileInfo(resource_root + relative).isFile();
}

}  // namespace

void register_page_scheme() {
  QWebEngineUrlScheme scheme(page_scheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Without CorsEnabled the engine refuses to load the pages' ES modules.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QString resolve_page_resource(const QString& request_path) {
  QString path = request_path;
  while (path.startsWith('/')) path.remove(0, 1);
  while (path.endsWith('/')) path.chop(1);
  // Whole segments are compared: "a/../b" is refused, while "a..b" is a plain name. The handler
  // passes the path decoded, so "%2e%2e" is seen here as "..".
  for (const auto& segment : path.split('/')) {
    if (segment == QLatin1String("..") || segment == QLatin1String(".")) return {};
  }
  // The first existing candidate wins: "/help/" is tried as "help", "help.html", "help/index.html"
  // and last "index.html". An empty path goes straight to the root page.
  QStringList candidates;
  if (!path.isEmpty()) {
    candidates << path << path + QStringLiteral(".html") << path + QStringLiteral("/index.html");
  }
  candidates << QStringLiteral("index.html");
  for (const auto& candidate : candidates) {
    if (is_resource_file(candidate)) return resource_root + candidate;
  }
  return {};
}

QString mime_type_for(const QString& resource) {
  static const QList<std::pair<QString, QString>> types = {
      {".html", "text/html"},       {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},     {".woff", "font/woff"},       {".ttf", "font/ttf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  };
  // The suffixes include their dot, so "a.mjs" cannot match ".js" and the order of the table does
  // not matter.
  for (const auto& [suffix, type] : types) {
    if (resource.endsWith(suffix, Qt::CaseInsensitive)) return type;
  }
  return QStringLiteral("application/octet-stream");
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(page_host)) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString resource = resolve_page_resource(url.path(QUrl::FullyDecoded));
  if (resource.isEmpty()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* file = new QFile(resource, job);  // the job owns the device until the engine read it
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mime_type_for(resource).toUtf8(), file);
}

}  // namespace parloom::shell
