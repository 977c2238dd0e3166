// Pictures of the address-book window with a few entries, and of its entry
// dialog, for the user guide. Run it on an X display with a window manager
// (scripts/book-screenshot.sh does so on a fresh Xvfb with openbox):
//   morvask_book_shot OUTPUT_FOLDER
// It writes address-book.png and address-book-entry.png there. The entries
// go to a temporary data folder of its own, and their passwords to the
// session's keyring under fresh uids that are removed again at the end, so
// the user's own address book is never touched.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "book/book.h"
#include "book/book_controller.h"
#include "book/entry_dialog.h"

using namespace morvask;

namespace {

// Waits until the window manager has placed and activated the window and
// the program has painted it.
void settle(QWidget* w) {
    QElapsedTimer t;
    t.start();
    while ((!w->isActiveWindow() || w->frameGeometry() == w->geometry()) && t.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    t.restart();
    while (t.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool shoot(QWidget* w, const QString& path) {
    settle(w);
    const QRect frame = w->frameGeometry();
    const QPixmap shot = w->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    if (!shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    QTemporaryDir data;
    if (!data.isValid()) return 1;
    ::setenv("XDG_DATA_HOME", qPrintable(data.path()), 1);
    QApplication app(argc, argv);
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);

    const QList<std::pair<BookEntry, QString>> seed = {
        {{Book::newUid(), QStringLiteral("Ofis bilgisayarı"), QStringLiteral("482913705")}, QStringLiteral("x7Kp29")},
        {{Book::newUid(), QStringLiteral("Annemin dizüstü bilgisayarı"), QStringLiteral("731 055 298")}, {}},
        {{Book::newUid(), QStringLiteral("Atölye (yazıcı odası)"), QStringLiteral("192.168.1.42")},
         QStringLiteral("ş1fre")},
        {{Book::newUid(), QStringLiteral("ev sunucusu"), QStringLiteral("sunucu.ev.lan:7770")}, {}},
        {{Book::newUid(), QStringLiteral("Çağrı'nın masaüstü"), QStringLiteral("905117342")}, QStringLiteral("ab12cd")},
        {{Book::newUid(), QStringLiteral("İzmir şubesi"), QStringLiteral("10.20.0.5:7000")}, {}},
    };
    QList<BookEntry> list;
    for (auto [e, pw] : seed) {
        e.id.remove(QLatin1Char(' '));
        list.append(e);
        Book::setPassword(pw, e);
    }
    Book::save(list);

    bool ok = true;
    {
        BookController c(nullptr, QString());
        QTimer::singleShot(0, [&] {
            c.table()->setFocus();
            c.table()->selectRow(2);
            ok = shoot(c.window(), out + QStringLiteral("/address-book.png")) && ok;
            EntryDialog d(c.window(), c.items()[2], QString());
            d.show();
            d.nameField()->setText(QString());
            d.saveButton()->click();  // shows the first problem, as a person would see it
            ok = shoot(&d, out + QStringLiteral("/address-book-entry.png")) && ok;
            d.reject();
            c.window()->reject();
        });
        c.run();
    }
    for (const auto& e : list) Book::forgetPassword(e);
    return ok ? 0 : 1;
}
