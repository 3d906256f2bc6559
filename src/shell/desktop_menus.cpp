/*
 * Builds a menu bar from a description of menus and carries out the items chosen in it. The
 * constructor walks the entries, standard_action turns each non-separator into a Qt action with
 * the label, shortcut and role from a fixed table, and triggering one leads to act. Editing items
 * go to the web page that has the focus, window items to the active window. Hide and Show All
 * share the list of windows that were hidden.
 */
#include "shell/desktop_menus.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "shell/web_window.h"

namespace parloom::shell {
namespace {

// The length is passed on because a string_view need not end in a zero byte.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

struct StandardLook {
  core::StandardItem item;
  const char* label;
  QKeySequence shortcut;
  QAction::MenuRole role;
};

// An item without a row gets the first one, so About has to stay at the top of the table.
const StandardLook& look_of(core::StandardItem item) {
  using core::StandardItem;
  // Built on the first call, not at program start, since the standard key sequences depend on the
  // platform theme of a running application.
  static const StandardLook looks[] = {
      {StandardItem::about, "About", {}, QAction::AboutRole},
      {StandardItem::services, "Services", {}, QAction::NoRole},
      {StandardItem::hide, "Hide Parloom", QKeySequence(Qt::CTRL | Qt::Key_H), QAction::NoRole},
      {StandardItem::hide_others, "Hide Others", QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_H), QAction::NoRole},
      {StandardItem::show_all, "Show All", {}, QAction::NoRole},
      {StandardItem::quit, "Quit Parloom", QKeySequence::Quit, QAction::QuitRole},
      {StandardItem::undo, "Undo", QKeySequence::Undo, QAction::NoRole},
      {StandardItem::redo, "Redo", QKeySequence::Redo, QAction::NoRole},
      {StandardItem::cut, "Cut", QKeySequence::Cut, QAction::NoRole},
      {StandardItem::copy, "Copy", QKeySequence::Copy, QAction::NoRole},
      {StandardItem::paste, "Paste", QKeySequence::Paste, QAction::NoRole},
      {StandardItem::select_all, "Select All", QKeySequence::SelectAll, QAction::NoRole},
      {StandardItem::minimize, "Minimize", QKeySequence(Qt::CTRL | Qt::Key_M), QAction::NoRole},
      {StandardItem::maximize, "Zoom", {}, QAction::NoRole},
      {StandardItem::close_window, "Close Window", QKeySequence::Close, QAction::NoRole},
  };
  for (const auto& look : looks) {
    if (look.item == item) return look;
  }
  return looks[0];
}

// The page of the window in front, for the editing items.
QWebEnginePage* focused_page() {
  // The focus usually sits on a child widget inside the web view, so the search climbs through the
  // parents until it meets the view. Without one, editing items do nothing.
  for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(w)) return view->page();
  }
  return nullptr;
}

void edit(QWebEnginePage::WebAction action) {
  if (QWebEnginePage* page = focused_page()) page->triggerAction(action);
}

}  // namespace

// The description is copied into model_, because the About box reads its name and version long
// after construction.
AppMenuView::AppMenuView(const core::AppMenu& menu) : model_(menu), bar_(std::make_unique<QMenuBar>()) {
  for (const auto& m : model_.menus) {
    QMenu* qmenu = bar_->addMenu(qtext(m.title));
    for (const auto& entry : m.entries) {
      if (entry.kind == core::MenuEntry::Kind::separator) {
        qmenu->addSeparator();
      } else if (QAction* action = standard_action(entry, qmenu)) {
        // Copy is collected, for instance, while Show All, which has no shortcut, is not. The
        // menus own the actions, so these pointers are valid only as long as bar_ lives.
        if (!action->shortcut().isEmpty()) actions_.push_back(action);
      }
    }
  }
}

// Defined here because the header only declares QMenuBar, and the unique_ptr needs the full type
// to delete it.
AppMenuView::~AppMenuView() = default;

// Returns null for the services entry, which becomes a submenu and has no action to trigger. A
// label in the entry wins over the one in the table.
QAction* AppMenuView::standard_action(const core::MenuEntry& entry, QMenu* menu) {
  const StandardLook& look = look_of(entry.standard);
  const QString label = entry.label.empty() ? QString::fromLatin1(look.label) : qtext(entry.label);
  if (entry.standard == core::StandardItem::services) {
    menu->addMenu(label);  // filled by the platform, where it has services
    return nullptr;
  }
  QAction* action = menu->addAction(label);
  action->setShortcut(look.shortcut);
  // The shortcut fires only when a widget carrying the action belongs to the active window, which
  // is why windows add the actions to themselves.
  action->setShortcutContext(Qt::WindowShortcut);
  action->setMenuRole(look.role);
  // The item is captured by value, so the connection does not depend on the entry.
  connect(action, &QAction::triggered, this, [this, item = entry.standard] { act(item); });
  return action;
}

void AppMenuView::act(core::StandardItem item) {
  using core::StandardItem;
  QWidget* active = QApplication::activeWindow();
  switch (item) {
    case StandardItem::about:
      QMessageBox::about(active, qtext("Über ") + qtext(model_.about_name),
                         qtext(model_.about_name) + QStringLiteral(" ") + qtext(model_.about_version));
      break;
    case StandardItem::hide:
      hidden_.clear();
      for (QWidget* w : QApplication::topLevelWidgets()) {
        // Only visible windows are recorded, so Show All does not bring up one that was already
        // hidden for another reason.
        if (qobject_cast<WebWindow*>(w) != nullptr && w->isVisible()) {
          hidden_.push_back(QPointer<QWidget>(w));
          w->hide();
        }
      }
      break;
    case StandardItem::show_all:
      for (const auto& w : hidden_) {
        // The QPointer is null if the window was destroyed while hidden.
        if (w) w->show();
      }
      hidden_.clear();
      break;
    case StandardItem::quit:
      // Leaves the event loop directly with code 0, without sending the windows close events
      // first.
      QApplication::exit(0);
      break;
    case StandardItem::undo: edit(QWebEnginePage::Undo); break;
    case StandardItem::redo: edit(QWebEnginePage::Redo); break;
    case StandardItem::cut: edit(QWebEnginePage::Cut); break;
    case StandardItem::copy: edit(QWebEnginePage::Copy); break;
    case StandardItem::paste: edit(QWebEnginePage::Paste); break;
    case StandardItem::select_all: edit(QWebEnginePage::SelectAll); break;
    case StandardItem::minimize:
      if (active != nullptr) active->showMinimized();
      break;
    case StandardItem::maximize:
      if (active != nullptr) active->isMaximized() ? active->showNormal() : active->showMaximized();
      break;
    case StandardItem::close_window:
      if (active != nullptr) active->close();
      break;
    case StandardItem::hide_others:
    case StandardItem::services:
      // Other programs' windows are the window manager's business here.
      break;
  }
}

}  // namespace parloom::shell
