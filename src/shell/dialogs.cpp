#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>
#include <utility>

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

// Only a plain two-letter code names a language.
bool language_code(const QString& lang) {
  return lang.size() == 2 && lang.at(0).isLower() && lang.at(1).isLower();
}

// The formats of `lang` for a dialog's own list, or the system's for a code that names no language.
QLocale dialog_locale(const QString& lang) {
  if (!language_code(lang)) return QLocale::system();
  const QLocale locale(lang);
  return locale.language() == QLocale::C ? QLocale::system() : locale;
}

// The type the toolkit's list gives a folder, in the translations installed.
QString listed_folder_type() {
  return QCoreApplication::translate("QAbstractFileIconProvider", "Folder", "All other platforms");
}

// The toolkit's word for a folder: where the translations installed lack it for the list
// (French, Italian, Spanish), they still hold it for the file dialog.
QString folder_word() {
  const QString word = listed_folder_type();
  return word != QLatin1String("Folder") ? word : QCoreApplication::translate("QFileDialog", "Folder");
}

// A file dialog's list with its sizes, dates and folder type in the page's language. The toolkit
// writes them in the system's locale, and the process-wide locales stay as they are: the web
// engine gives every page it loads the default locale as its language, which the language setting
// "system" follows, so a dialog over a French page must not make the next page French.
class PageLocaleFileList final : public QIdentityProxyModel {
 public:
  PageLocaleFileList(QLocale locale, QObject* parent)
      : QIdentityProxyModel(parent), locale_(std::move(locale)), listed_folder_(listed_folder_type()),
        folder_(folder_word()) {}

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr) return QIdentityProxyModel::data(index, role);
    const QModelIndex file = mapToSource(index);
    switch (index.column()) {
      case size_column:
        if (!files->isDir(file)) return locale_.formattedDataSize(files->size(file));
        break;
      case type_column:
        // A drive keeps its own type.
        if (files->isDir(file) && QIdentityProxyModel::data(index, role).toString() == listed_folder_) return folder_;
        break;
      case time_column:
        return locale_.toString(files->lastModified(file), QLocale::ShortFormat);
      default:
        break;
    }
    return QIdentityProxyModel::data(index, role);
  }

 private:
  // The columns of the toolkit's file list: name, size, type, date modified.
  static constexpr int size_column = 1;
  static constexpr int type_column = 2;
  static constexpr int time_column = 3;

  QLocale locale_;
  QString listed_folder_;
  QString folder_;
};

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
  if (!language_code(lang) || lang == QLatin1String("en") ||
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
  dialog->setLocale(dialog_locale(lang));
  // Set before the folder, so that the list is read through it from the start.
  dialog->setProxyModel(new PageLocaleFileList(dialog->locale(), dialog));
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
