// The menu bar: the application menu and "Düzen". Shortcuts use Ctrl where a
// Mac uses Command. The edit commands act on whichever text field has the
// keyboard focus.
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

#include "app/app.h"
#include "app/main_window.h"

namespace morvask {

namespace {

template <class Op>
void onFocusedField(Op op) {
    if (auto* e = qobject_cast<QLineEdit*>(QApplication::focusWidget())) (e->*op)();
}

QAction* add(QMenu* m, const QString& text, const QKeySequence& key, std::function<void()> f) {
    QAction* a = m->addAction(text);
    if (!key.isEmpty()) a->setShortcut(key);
    QObject::connect(a, &QAction::triggered, m, [f = std::move(f)] { f(); });
    return a;
}

}  // namespace

void App::buildMenu() {
    menuBar = new QMenuBar();
    QMenu* appMenu = menuBar->addMenu(QStringLiteral("Morvask"));
    appMenu->setObjectName(QStringLiteral("appMenu"));
    add(appMenu, QStringLiteral("Morvask Hakkında"), {}, [this] {
        QMessageBox::about(window, QStringLiteral("Morvask Hakkında"),
                           QStringLiteral("<b>Morvask</b><br>Güvenli uzak masaüstü<br>orbatek"));
    });
    appMenu->addSeparator();
    add(appMenu, QStringLiteral("Relay sunucusu adresi…"), {}, [this] { editRelayAddress(); });
    appMenu->addSeparator();
    add(appMenu, QStringLiteral("Morvask'i Gizle"), QKeySequence(Qt::CTRL | Qt::Key_H), [this] {
        if (window) window->hide();
    });
    add(appMenu, QStringLiteral("Morvask'ten Çık"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { quit(); });

    QMenu* edit = menuBar->addMenu(QStringLiteral("Düzen"));
    edit->setObjectName(QStringLiteral("editMenu"));
    add(edit, QStringLiteral("Geri Al"), QKeySequence(Qt::CTRL | Qt::Key_Z), [] { onFocusedField(&QLineEdit::undo); });
    edit->addSeparator();
    add(edit, QStringLiteral("Kes"), QKeySequence(Qt::CTRL | Qt::Key_X), [] { onFocusedField(&QLineEdit::cut); });
    add(edit, QStringLiteral("Kopyala"), QKeySequence(Qt::CTRL | Qt::Key_C), [] { onFocusedField(&QLineEdit::copy); });
    add(edit, QStringLiteral("Yapıştır"), QKeySequence(Qt::CTRL | Qt::Key_V), [] { onFocusedField(&QLineEdit::paste); });
    add(edit, QStringLiteral("Tümünü Seç"), QKeySequence(Qt::CTRL | Qt::Key_A),
        [] { onFocusedField(&QLineEdit::selectAll); });
}

}  // namespace morvask
