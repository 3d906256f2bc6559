// The parts of the page services that decide something without a display: which addresses the
// opener takes, and how native drags become the pages' file-drop reports.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTreeView>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/dialogs.h"
#include "shell/file_drop.h"
#include "shell/page_services.h"
#include "support/recording_app_handle.h"

namespace parloom::shell {
namespace {

QApplication& app() {
  static int argc = 1;
  static char name[] = "test_page_services";
  static char* argv[] = {name, nullptr};
  // The toolkit keeps its file dialog's last folder among the user's settings, and its next
  // dialog, in a later run too, starts there: the tests keep theirs in a folder of their own.
  static const QTemporaryDir settings;
  qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit());
  // Never torn down: the file dialog's helper threads outlive the tests, and a QApplication
  // destroyed among the statics after them crashes the exit.
  static auto* instance = new QApplication(argc, argv);
  return *instance;
}

class HttpsAddress : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(HttpsAddress, TakesOnlyAbsoluteHttpsWithAHost) {
  const auto [text, allowed] = GetParam();
  const auto url = https_address(QString::fromUtf8(text));
  EXPECT_EQ(url.has_value(), allowed) << text;
  if (!allowed) {
    EXPECT_EQ(url.error(), std::string("Nur https-Adressen können geöffnet werden: ") + text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, HttpsAddress,
    ::testing::Values(std::pair{"https://example.com/a?b=c#d", true},
                    std::pair{"HTTPS://Example.com", true}, std::pair{"http://example.com", false},
                    std::pair{"file:///etc/passwd", false}, std::pair{"javascript:alert(1)", false},
                    std::pair{"https:relative/path", false}, std::pair{"https://", false},
                    std::pair{"//example.com/x", false}, std::pair{"app://localhost/", false},
                    std::pair{"", false}));

struct FeatureCase {
  const char* label;
  const char* origin;
  QWebEnginePage::Feature feature;
  bool granted;
};

void PrintTo(const FeatureCase& c, std::ostream* out) {
  *out << c.label << " " << (*c.origin ? c.origin : "(none)") << " feature " << c.feature;
}

class Features : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(Features, OnlyTheMeetingPageGetsTheMicrophone) {
  const auto& c = GetParam();
  EXPECT_EQ(grants_feature(QString::fromUtf8(c.label), QUrl(QString::fromUtf8(c.origin)), c.feature),
            c.granted)
      << c.label << " " << c.origin << " " << c.feature;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Features,
    ::testing::Values(
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::MediaAudioCapture, true},
        FeatureCase{"meeting", "app://localhost/", QWebEnginePage::MediaAudioCapture, true},
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::MediaVideoCapture, false},
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::MediaAudioVideoCapture, false},
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::DesktopAudioVideoCapture, false},
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::Geolocation, false},
        FeatureCase{"meeting", "app://localhost", QWebEnginePage::Notifications, false},
        FeatureCase{"main", "app://localhost", QWebEnginePage::MediaAudioCapture, false},
        FeatureCase{"quicknote", "app://localhost", QWebEnginePage::MediaAudioCapture, false},
        FeatureCase{"meeting", "https://localhost", QWebEnginePage::MediaAudioCapture, false},
        FeatureCase{"meeting", "app://example.com", QWebEnginePage::MediaAudioCapture, false},
        FeatureCase{"meeting", "app://localhost:8080", QWebEnginePage::MediaAudioCapture, false},
        FeatureCase{"meeting", "", QWebEnginePage::MediaAudioCapture, false}));

// A payload nested 100,000 levels deep would end the program on the UI thread when it is written
// for the other window: it is refused before the service runs, and the next call works.
TEST(PageServiceArguments, DeeplyNestedArgumentsAreRefusedBeforeTheService) {
  app();
  parloom::testing::RecordingAppHandle handle;
  PageServices services(nullptr, handle, nullptr);
  std::vector<core::ipc::Answer> answers;
  const auto reply = [&](const core::ipc::Answer& answer) { answers.push_back(answer); };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  services.call("window.emitTo", R"({"label":"main","event":"brain-page","payload":)" + deep + "}", reply);
  services.call("window.emitTo", R"({"label":"main","event":"brain-page","payload":[[1]]})", reply);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], core::ipc::Answer(std::unexpected(std::string(
                            "invalid args for service `window.emitTo`: nested deeper than 256 levels"))));
  EXPECT_EQ(answers[1], core::ipc::Answer(nullptr));
  ASSERT_EQ(handle.events().size(), 1u);
  EXPECT_EQ(handle.events()[0].text, "[[1]]");
}

struct Reported {
  QString type;
  QStringList paths;
  bool operator==(const Reported&) const = default;
};

class FileDrops : public ::testing::Test {
 protected:
  FileDrops() {
    view.setAcceptDrops(true);  // as the web view does
    view.installEventFilter(new FileDropFilter(
        [this](const QString& type, const QStringList& paths) { reports.push_back({type, paths}); },
        &view));
  }

  static QMimeData* mime(const QList<QUrl>& urls) {
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
  }

  // Sends one drag event as the window system would; true when the web view would not see it.
  bool send(QEvent::Type type, QMimeData* data) {
    const QPoint at(5, 5);
    bool taken = false;
    if (type == QEvent::DragEnter) {
      QDragEnterEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      taken = QApplication::sendEvent(&view, &event) && event.isAccepted();
    } else if (type == QEvent::DragMove) {
      QDragMoveEvent event(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      taken = QApplication::sendEvent(&view, &event) && event.isAccepted();
    } else if (type == QEvent::Drop) {
      QDropEvent event(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      taken = QApplication::sendEvent(&view, &event) && event.isAccepted();
    } else {
      QDragLeaveEvent event;
      taken = QApplication::sendEvent(&view, &event);
    }
    return taken;
  }

  QApplication& application = app();  // before any widget
  QWidget view;
  std::vector<Reported> reports;
};

TEST_F(FileDrops, ReportsEnterOverDropWithTheLocalPathsOnly) {
  std::unique_ptr<QMimeData> files(mime({QUrl::fromLocalFile("/tmp/a b.pdf"),
                                         QUrl("https://example.com/x"),
                                         QUrl::fromLocalFile("/tmp/c.md")}));
  EXPECT_TRUE(send(QEvent::DragEnter, files.get()));
  EXPECT_TRUE(send(QEvent::DragMove, files.get()));
  EXPECT_TRUE(send(QEvent::Drop, files.get()));
  const QStringList paths{"/tmp/a b.pdf", "/tmp/c.md"};
  EXPECT_EQ(reports, (std::vector<Reported>{{"enter", paths}, {"over", paths}, {"drop", paths}}));
}

// A name that is not valid UTF-8 reads as text like another file's ("s\uFFFDport.md"): it is
// left out, and a drag of such files alone is still kept from the web view.
TEST_F(FileDrops, LeavesOutPathsThatAreNotText) {
  std::unique_ptr<QMimeData> files(mime({QUrl::fromEncoded("file:///tmp/s%E4port.md"), QUrl::fromLocalFile("/tmp/c.md")}));
  std::unique_ptr<QMimeData> only(mime({QUrl::fromEncoded("file:///tmp/s%E4port.md")}));
  for (QMimeData* data : {files.get(), only.get()}) {
    EXPECT_TRUE(send(QEvent::DragEnter, data));
    EXPECT_TRUE(send(QEvent::Drop, data));
  }
  EXPECT_EQ(reports, (std::vector<Reported>{{"enter", {"/tmp/c.md"}}, {"drop", {"/tmp/c.md"}}, {"enter", {}}, {"drop", {}}}));
}

TEST_F(FileDrops, ReportsLeaveOnlyForADragItTook) {
  std::unique_ptr<QMimeData> files(mime({QUrl::fromLocalFile("/tmp/a.pdf")}));
  EXPECT_FALSE(send(QEvent::DragLeave, nullptr));
  send(QEvent::DragEnter, files.get());
  EXPECT_TRUE(send(QEvent::DragLeave, nullptr));
  send(QEvent::DragEnter, files.get());
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], (Reported{"leave", {}}));
  EXPECT_EQ(reports[2].type, "enter") << "a new drag after a leave starts with enter";
}

TEST_F(FileDrops, LeavesDragsWithoutLocalFilesToThePage) {
  auto* text = new QMimeData;
  text->setText("moved inside the page");
  std::unique_ptr<QMimeData> owned_text(text);
  std::unique_ptr<QMimeData> remote(mime({QUrl("https://example.com/x.pdf")}));
  for (QMimeData* data : {text, remote.get()}) {
    EXPECT_FALSE(send(QEvent::DragEnter, data));
    EXPECT_FALSE(send(QEvent::Drop, data));
  }
  EXPECT_FALSE(send(QEvent::DragLeave, nullptr));
  EXPECT_TRUE(reports.empty());
}

// What the user reads on the toolkit's own dialogs over a page: its buttons and labels, and the
// file list of a folder with a subfolder and a file of 12 bytes, both last changed at 14:07 on
// 5 March 2024: a folder's name, type and date, a file's name, size and date (its type is the
// system's description of its format), each joined by " | ".
struct DialogTexts {
  std::vector<std::string> confirmation;
  std::vector<std::string> file_dialog;
  std::vector<std::string> file_list;
};

std::string text_of(const QString& text) { return text.toStdString(); }

// The folder the file list shows.
class ListedFolder {
 public:
  ListedFolder() {
    const std::filesystem::path root = folder_.path().toStdString();
    std::filesystem::create_directory(root / "Unterlagen");
    std::ofstream(root / "notiz.md") << "# Notiz\nText";
    const QDateTime changed(QDate(2024, 3, 5), QTime(14, 7));
    const auto when = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(changed.toSecsSinceEpoch())));
    for (const char* name : {"Unterlagen", "notiz.md"}) std::filesystem::last_write_time(root / name, when);
  }
  QString path() const { return folder_.path(); }

 private:
  QTemporaryDir folder_;
};

// The rows of `dialog`'s list once the toolkit has read the folder it shows, which it does on a
// thread of its own; what it shows after ten seconds when it never gets there. In name order:
// the toolkit may not have sorted the folder first yet, and its order is not what is asked here.
std::vector<std::string> listed_rows(QFileDialog& dialog) {
  const auto* view = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (view == nullptr) return {"(no treeView)"};
  const QAbstractItemModel& list = *view->model();
  const auto rows = [&] {
    std::vector<std::string> shown;
    for (int row = 0; row < list.rowCount(view->rootIndex()); ++row) {
      const auto cell = [&](int column) { return list.index(row, column, view->rootIndex()).data().toString(); };
      const bool folder = cell(1).isEmpty();
      const QStringList texts{cell(0), folder ? cell(2) : cell(1), cell(3)};
      shown.push_back(texts.join(QStringLiteral(" | ")).toStdString());
    }
    return shown;
  };
  const auto complete = [](const std::vector<std::string>& shown) {
    return shown.size() == 2 &&
           std::ranges::none_of(shown, [](const std::string& row) { return row.ends_with(" | ") || row.find(" |  | ") != std::string::npos; });
  };
  const QDeadlineTimer deadline(std::chrono::seconds(10));
  while (!complete(rows()) && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  std::vector<std::string> shown = rows();
  std::ranges::sort(shown);
  return shown;
}

DialogTexts dialog_texts(const char* lang) {
  const auto box = confirmation_box(nullptr, QStringLiteral("Zertifikat annehmen?"), QString::fromLatin1(lang));
  DialogTexts texts{.confirmation = {text_of(box->button(QMessageBox::Yes)->text()),
                                     text_of(box->button(QMessageBox::No)->text())}};
  std::unique_ptr<QFileDialog> dialog(file_dialog(nullptr, FileDialogKind::files, {}, QString::fromLatin1(lang)));
  texts.file_dialog.push_back(text_of(dialog->windowTitle()));
  for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
    const auto* label = dialog->findChild<QLabel*>(QString::fromLatin1(name));
    texts.file_dialog.push_back(label != nullptr ? text_of(label->text()) : std::string("(no ") + name + ")");
  }
  const auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  if (buttons == nullptr) return texts;
  for (const QAbstractButton* button : buttons->buttons()) texts.file_dialog.push_back(text_of(button->text()));
  // One folder for every language, kept while the tests run: a dialog built after the folder of
  // the one before was removed was seen to list no folder at all.
  static const ListedFolder folder;
  dialog->setDirectory(folder.path());
  texts.file_list = listed_rows(*dialog);
  return texts;
}

struct LanguageCase {
  const char* lang;
  DialogTexts expected;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.lang; }

class DialogLanguage : public ::testing::TestWithParam<LanguageCase> {};

// One language after another, as windows of different languages ask: each dialog is built in its
// own page's language and takes nothing of the one before. The process keeps its own locale, which
// the web engine reads when it starts a page.
TEST_P(DialogLanguage, ButtonsLabelsAndTheFileListSpeakThePageLanguage) {
  app();
  const LanguageCase& c = GetParam();
  const QString process_locale = QLocale().name();
  const DialogTexts texts = dialog_texts(c.lang);
  EXPECT_EQ(texts.confirmation, c.expected.confirmation);
  EXPECT_EQ(texts.file_dialog, c.expected.file_dialog);
  // A code that names no language leaves the list to the system's formats, which differ from one
  // machine to the next.
  if (!c.expected.file_list.empty()) {
    EXPECT_EQ(texts.file_list, c.expected.file_list);
  }
  EXPECT_EQ(QLocale().name(), process_locale);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, DialogLanguage,
    ::testing::Values(
        LanguageCase{"fr",
                     {{"&Oui", "&Non"},
                      {"Ouvrir", "Voir dans :", "&Nom de fichier :", "Fichiers de type :", "&Ouvrir", "Annuler"},
                      {"Unterlagen | Dossier | 05/03/2024 14:07", "notiz.md | 12 octets | 05/03/2024 14:07"}}},
        LanguageCase{"en",
                     {{"&Yes", "&No"},
                      {"Open", "Look in:", "File &name:", "Files of type:", "&Open", "Cancel"},
                      {"Unterlagen | Folder | 3/5/24 2:07 PM", "notiz.md | 12 bytes | 3/5/24 2:07 PM"}}},
        LanguageCase{"de",
                     {{"&Ja", "&Nein"},
                      {"\u00d6ffnen", "Suchen in:", "Datei&name:", "Dateien des Typs:", "&\u00d6ffnen", "Abbrechen"},
                      {"Unterlagen | Verzeichnis | 05.03.24 14:07", "notiz.md | 12 Bytes | 05.03.24 14:07"}}},
        LanguageCase{"xx", {{"&Yes", "&No"}, {"Open", "Look in:", "File &name:", "Files of type:", "&Open", "Cancel"}}}));

}  // namespace
}  // namespace parloom::shell
