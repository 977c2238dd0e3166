/*
 * Builds the menu bar and ties each command to a callback or to the focused text field. The add
 * helper creates an action, gives it its shortcut and connects it. Commands of the application
 * menu run the callbacks in MenuActions, while those of the edit menu look up their target at the
 * moment they are used.
 */
#include "app/menus.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace morvask {

namespace {

// Op is a pointer to a QLineEdit member function. qobject_cast gives null both when nothing has
// the focus and when another kind of widget has it, and the command then does nothing.
template <class Op>
void onFocusedField(Op op) {
    if (auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget())) (e->*op)();
}

// The menu is the connection's context object, so the connection ends with it. An empty key leaves
// the action without a shortcut.
QAction* add(QMenu* m, const QString& text, const QKeySequence& key, std::function<void()> f) {
    QAction* a = m->addAction(text);
    if (!key.isEmpty()) a->setShortcut(key);
    QObject::connect(a, &QAction::triggered, m, [f = std::move(f)] { f(); });
    return a;
}

}  // namespace

QMenuBar* makeMenuBar(MenuActions actions) {
    auto* menuBar = new QMenuBar();
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("Morvask"));
    appMenu->setObjectName(QStringLiteral("appMenu"));
    // The callback is copied, not moved, because the hide command below needs it too. Calling it
    // on use lets the menu bar be built before the window; a null result is a valid parent for the
    // box.
    add(appMenu, QStringLiteral("Morvask Hakkında"), {}, [window = actions.window] {
        QMessageBox::about(window(), QStringLiteral("Morvask Hakkında"),
                           QStringLiteral("<b>Morvask</b><br>Güvenli uzak masaüstü<br>orbatek"));
    });
    appMenu->addSeparator();
    add(appMenu, QStringLiteral("Relay sunucusu adresi…"), {}, std::move(actions.editRelayAddress));
    appMenu->addSeparator();
    add(appMenu, QStringLiteral("Morvask'i Gizle"), QKeySequence(Qt::CTRL | Qt::Key_H), [window = actions.window] {
        // Unlike a dialog's parent, the window must exist to be hidden, hence the null test.
        if (QWidget* w = window()) w->hide();
    });
    add(appMenu, QStringLiteral("Morvask'ten Çık"), QKeySequence(Qt::CTRL | Qt::Key_Q), std::move(actions.quit));

    QMenu* edit = menuBar->addMenu(QStringLiteral("Düzen"));
    edit->setObjectName(QStringLiteral("editMenu"));
    add(edit, QStringLiteral("Geri Al"), QKeySequence(Qt::CTRL | Qt::Key_Z), [] { onFocusedField(&QLineEdit::undo); });
    edit->addSeparator();
    add(edit, QStringLiteral("Kes"), QKeySequence(Qt::CTRL | Qt::Key_X), [] { onFocusedField(&QLineEdit::cut); });
    add(edit, QStringLiteral("Kopyala"), QKeySequence(Qt::CTRL | Qt::Key_C), [] { onFocusedField(&QLineEdit::copy); });
    add(edit, QStringLiteral("Yapıştır"), QKeySequence(Qt::CTRL | Qt::Key_V), [] { onFocusedField(&QLineEdit::paste); });
    add(edit, QStringLiteral("Tümünü Seç"), QKeySequence(Qt::CTRL | Qt::Key_A),
        [] { onFocusedField(&QLineEdit::selectAll); });
    return menuBar;
}

}  // namespace morvask
