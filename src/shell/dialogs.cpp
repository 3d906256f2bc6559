#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

namespace parloom::shell {
namespace {

// The language whose translations are installed, and them; English needs none.
struct Installed {
  QString lang = QStringLiteral("en");
  QTranslator* translator = nullptr;
};

Installed& installed() {
  static Installed current;
  return current;
}

}  // namespace

void use_dialog_language(const QString& lang) {
  Installed& current = installed();
  if (lang == current.lang) return;
  if (current.translator != nullptr) {
    QCoreApplication::removeTranslator(current.translator);
    delete current.translator;
    current.translator = nullptr;
  }
  current.lang = lang;
  auto translator = std::make_unique<QTranslator>();
  // Only a plain two-letter code names a translation file.
  const bool code = lang.size() == 2 && lang.at(0).isLower() && lang.at(1).isLower();
  if (!code || lang == QLatin1String("en") ||
      !translator->load(QStringLiteral("qtbase_") + lang, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return;
  }
  QCoreApplication::installTranslator(translator.get());
  current.translator = translator.release();
}

std::unique_ptr<QMessageBox> confirmation_box(QWidget* parent, const QString& text, const QString& lang) {
  use_dialog_language(lang);
  return std::make_unique<QMessageBox>(QMessageBox::Question, QStringLiteral("Parloom"), text,
                                       QMessageBox::Yes | QMessageBox::No, parent);
}

QFileDialog* file_dialog(QWidget* parent, FileDialogKind kind, const QString& default_name, const QString& lang) {
  use_dialog_language(lang);
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setDirectory(QDir::home());
  switch (kind) {
    case FileDialogKind::files:
      dialog->setFileMode(QFileDialog::ExistingFiles);
      break;
    case FileDialogKind::folder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly);
      break;
    case FileDialogKind::save:
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->selectFile(default_name);
      break;
  }
  return dialog;
}

}  // namespace parloom::shell
