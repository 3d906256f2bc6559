// The parts of the page services that decide something without a display: which addresses the
// opener takes, and how native drags become the pages' file-drop reports.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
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

// What the user reads on the toolkit's own dialogs over a page: its buttons and labels.
struct DialogTexts {
  std::vector<std::string> confirmation;
  std::vector<std::string> file_dialog;
};

std::string text_of(const QString& text) { return text.toStdString(); }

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
  return texts;
}

struct LanguageCase {
  const char* lang;
  DialogTexts expected;
};

void PrintTo(const LanguageCase& c, std::ostream* out) { *out << c.lang; }

class DialogLanguage : public ::testing::TestWithParam<LanguageCase> {};

// One language after another, as windows of different languages ask: each dialog is built in its
// own page's language and takes nothing of the one before.
TEST_P(DialogLanguage, ButtonsAndLabelsSpeakThePageLanguage) {
  app();
  const LanguageCase& c = GetParam();
  const DialogTexts texts = dialog_texts(c.lang);
  EXPECT_EQ(texts.confirmation, c.expected.confirmation);
  EXPECT_EQ(texts.file_dialog, c.expected.file_dialog);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, DialogLanguage,
    ::testing::Values(
        LanguageCase{"fr",
                     {{"&Oui", "&Non"}, {"Ouvrir", "Voir dans :", "&Nom de fichier :", "Fichiers de type :", "&Ouvrir", "Annuler"}}},
        LanguageCase{"en", {{"&Yes", "&No"}, {"Open", "Look in:", "File &name:", "Files of type:", "&Open", "Cancel"}}},
        LanguageCase{"de",
                     {{"&Ja", "&Nein"},
                      {"\u00d6ffnen", "Suchen in:", "Datei&name:", "Dateien des Typs:", "&\u00d6ffnen", "Abbrechen"}}},
        LanguageCase{"xx", {{"&Yes", "&No"}, {"Open", "Look in:", "File &name:", "Files of type:", "&Open", "Cancel"}}}));

}  // namespace
}  // namespace parloom::shell
