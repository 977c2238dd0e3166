#pragma once
// The address book's storage: the entries in "addressbook.json" in the data
// folder, and each entry's password in the secret store under the service
// "Morvask.book" with the entry's uid as account (never in the file).
//
// Stateless: every load reads the file again and every save rewrites it
// whole. Called on the user-interface thread; the password operations block
// on the Secret Service. The store checks no entry's content; the entry
// dialog does.
#include <QList>
#include <QString>
#include <optional>

namespace morvask {

struct BookEntry {
    QString uid;   // canonical upper-case UUID text, made once, never changed
    QString name;  // shown in the list
    QString id;    // a machine ID (bare digits) or an address with optional port

    bool operator==(const BookEntry&) const = default;
};

struct Book {
    static QString service() { return QStringLiteral("Morvask.book"); }
    // <data folder>/addressbook.json
    static QString file();
    // A fresh random uid for a new entry.
    static QString newUid();

    // The entries in file order; empty when the file is missing, unreadable
    // or not an array of objects that each have "uid", "name" and "id" as
    // strings (one bad element discards the whole book). Other members are
    // ignored.
    static QList<BookEntry> load();
    // Replaces the file atomically (a temporary file renamed over it), so a
    // failure at any point leaves the old file whole. A file that does not
    // load as a book is first kept beside it as "addressbook.json.bak"
    // rather than lost. Returns a Turkish text for the user when the book
    // could not be written, nullopt on success.
    static std::optional<QString> save(const QList<BookEntry>& entries);

    // Compact JSON: members in the order uid, name, id, "/" written as "\/".
    static QByteArray encode(const QList<BookEntry>& entries);
    // nullopt when bytes are not a valid book (see load).
    static std::optional<QList<BookEntry>> decode(const QByteArray& bytes);

    // The stored password, or empty text when there is none.
    static QString password(const BookEntry& entry);
    // Stores a non-empty password (replacing the old one) or removes the
    // stored one for empty text. False when a non-empty password could not
    // be stored (no Secret Service answers).
    static bool setPassword(const QString& password, const BookEntry& entry);
    // Removes the entry's stored password, if any.
    static void forgetPassword(const BookEntry& entry);

    // Display order: ascending by name under the user's locale (Turkish when
    // none is set), case insensitive; stable, so names that compare equal
    // keep their order.
    static void sortForDisplay(QList<BookEntry>& entries);
};

}  // namespace morvask
