// Answers and drafts leave Parloom as files in the user's Downloads folder: Markdown as the page
// wrote it, or a Word document converted from the page's HTML by textutil.
#include <chrono>
#include <cstring>

#include "core/environment.h"
#include "core/file_names.h"
#include "core/files.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "knowledge/brain.h"
#include "settings/settings.h"

namespace parloom::brain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The converter gets long enough for any document, but not forever.
constexpr std::chrono::milliseconds converter_limit = core::limits::conversion;

std::string unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

std::string path_text(const fs::path& path) { return core::utf8::lossy(path.string()); }

std::string draft_stem(std::string_view label, const std::string& seconds) {
  return "parloom-entwurf-" + core::sanitize_filename(label) + "-" + seconds;
}

std::string html_document(std::string_view body) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>)" + std::string(body) +
         "</body></html>";
}


}  // namespace

std::expected<fs::path, std::string> downloads_dir() {
  const auto home = core::env_var("HOME");
  const fs::path dir =
      home && core::utf8::is_valid(*home) ? fs::path(*home) / "Downloads" : fs::path("Downloads");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return dir;
}

TextResult write_new_download(std::string stem, std::string_view extension, std::string_view content) {
  const auto dir = downloads_dir();
  if (!dir) return std::unexpected(dir.error());
  // An export never replaces a file: two in the same second get two names.
  auto written = core::create_new_file(*dir, core::numbered_names(std::move(stem), std::string(extension)), content, 0644);
  if (!written) return std::unexpected(written.error());
  return path_text(*written);
}

TextResult export_answer_markdown(std::string_view content) {
  return write_new_download("parloom-antwort-" + unix_seconds(), ".md", content);
}

TextResult export_draft_markdown(std::string_view label, std::string_view content) {
  return write_new_download(draft_stem(label, unix_seconds()), ".md", content);
}

TextResult export_draft_docx(std::string_view label, std::string_view html) {
  const auto dir = downloads_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string seconds = unix_seconds();
  auto source = core::create_temp_file("parloom-entwurf-", ".html", html_document(html));
  if (!source) return std::unexpected(source.error());
  // The converter writes over the empty file reserved for it, so it never replaces another one.
  const auto reserved = core::create_new_file(*dir, core::numbered_names(draft_stem(label, seconds), ".docx"), "", 0644);
  if (!reserved) return std::unexpected(reserved.error());
  const fs::path& output = *reserved;

  core::ProcessSpec launch{.argv = {core::tool_path("/usr/bin/textutil"), "-convert", "docx", "-output",
                                  output.string(), source->path().string()}};
  const auto result = core::run(std::move(launch), {.time_limit = converter_limit});
  if (!result || result->timed_out || !result->status.success()) core::release_reservation(output);
  if (!result) {
    return std::unexpected("textutil-Start fehlgeschlagen: " +
                           std::string(std::strerror(result.error().error_number)));
  }
  if (result->timed_out) return std::unexpected(settings::timeout_text(converter_limit));
  if (!result->status.success()) {
    std::string err(core::utf8::trim(core::utf8::lossy(result->err)));
    return std::unexpected(err.empty() ? std::string("textutil fehlgeschlagen") : err);
  }
  return path_text(output);
}

}  // namespace parloom::brain
