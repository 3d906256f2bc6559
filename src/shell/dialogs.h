// The toolkit's own dialogs over a page's window (a confirmation, the file dialogs), in the
// language of the page that asks for them.
#pragma once

#include <QString>
#include <memory>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace parloom::shell {

// Installs the toolkit's translations for `lang`, the two-letter code of a page's language, in
// place of those installed before; "en" and any code without translations leave its own English.
// The texts a dialog shows are chosen as it is built, so a dialog built next speaks `lang`.
void use_dialog_language(const QString& lang);

// A page's confirmation: `text` asked with Yes and No over `parent`.
std::unique_ptr<QMessageBox> confirmation_box(QWidget* parent, const QString& text, const QString& lang);

enum class FileDialogKind { files, folder, save };

// A window-modal file dialog over `parent` that deletes itself once closed, starting in the home
// folder (left to itself it starts in the program's working folder, where no user file lives).
// Its list gives sizes, dates and the folder type in the formats and words of `lang`.
QFileDialog* file_dialog(QWidget* parent, FileDialogKind kind, const QString& default_name, const QString& lang);

}  // namespace parloom::shell
