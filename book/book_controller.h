#pragma once
// The address-book window: a modal, fixed 520 x 390 window "Adres defteri"
// with the entries in a table (name, target, whether a password is stored)
// and a button bar "Seç", "Yeni", "Düzenle", "Sil". Choosing an entry ("Seç"
// or a double click) ends the window with that entry; closing it ends it
// with none. Every add, edit or delete saves the whole book at once; a save
// or password that could not be stored is reported in a message box, and
// the window keeps showing the changed list.
//
// One controller serves one opening: it loads the book when made and is
// dropped after run(). Threads: user-interface thread only; run() and the
// dialogs it opens are nested modal loops.
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QString>
#include <optional>

#include "book/book.h"

class QPushButton;
class QTableWidget;
class QWidget;

namespace morvask {

class BookController {
public:
    // The window is built but not shown. `suggest` (the main window's
    // target, trimmed) is proposed as the target of a new entry.
    BookController(QWidget* parent, const QString& suggest);
    ~BookController();
    BookController(const BookController&) = delete;
    BookController& operator=(const BookController&) = delete;

    // Shows the window modally until an entry is chosen or the window is
    // closed; the chosen entry, or nullopt.
    std::optional<BookEntry> run();

    // The actions of the buttons. Those that need a selected row do nothing
    // without one.
    void choose();
    void addNew();
    void editSel();
    void deleteSel();
    // Sorts the entries for display and fills the table again; `keep` (a
    // uid) is selected afterwards when given and still present.
    void refresh(const QString& keep = {});

    // Opens the book for one choice: the chosen entry, or nullopt.
    static std::optional<BookEntry> pick(QWidget* parent, const QString& suggest);

    // For tests and the screenshot.
    const QList<BookEntry>& items() const { return items_; }
    QDialog* window() const { return win_; }
    QTableWidget* table() const { return table_; }
    QPushButton* button(const QString& title) const;

private:
    int selectedRow() const;
    // Saves the list and stores the password of `entry` when given;
    // whatever failed is told in one message box.
    void store(const BookEntry* entry, const QString* password);

    QList<BookEntry> items_;
    // A child of the parent given; deleted with the controller unless the
    // parent has taken it along already.
    QPointer<QDialog> win_;
    QTableWidget* table_;
    std::optional<BookEntry> chosen_;
    QString suggest_;
};

}  // namespace morvask
