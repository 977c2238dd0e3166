/*
 * Keeps a list of entries as hand-written JSON in one file and each entry's password in the
 * keychain, tied together by uid alone. A save first copies aside a file that decode() rejects,
 * then encodes the whole list and swaps it in through QSaveFile. A load turns a failed open or
 * decode into an empty list, which is why that copy matters. No list is held here between calls:
 * the caller owns it.
 */
#include "book/book.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>
#include <QUuid>
#include <algorithm>

#include "core/keychain.h"
#include "core/private_files.h"
#include "core/store.h"

namespace morvask {

namespace {

// Appends the text as a quoted JSON string, working over its UTF-8 bytes. The bytes of a
// multi-byte character are all 0x80 or above, so none can be mistaken for a quote, a backslash or
// a control character.
void appendJsonString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text.toUtf8()) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;  // UTF-8 bytes of other characters go as they are
                }
        }
    }
    out += '"';
}

// A file that is there with content but does not load as a book would be
// lost by the next save; keep a copy of it beside the book first.
bool keepUnloadableFile(const QString& path) {
    QFile f(path);
    if (!f.exists() || f.size() == 0) return true;
    if (f.open(QIODevice::ReadOnly) && Book::decode(f.readAll())) return true;
    f.close();
    const QString bak = path + QStringLiteral(".bak");
    // QFile::copy refuses to overwrite, so an older backup has to go first; just the latest
    // rejected file is kept.
    QFile::remove(bak);
    if (!QFile::copy(path, bak)) return false;
    privatefs::narrowFile(bak.toStdString());
    return true;
}

}  // namespace

QString Book::file() { return QString::fromStdString(Store::dir()) + QStringLiteral("/addressbook.json"); }

QString Book::newUid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// An empty list gives "[]", which decode() reads back as an empty book, so deleting the last entry
// leaves a file that still loads.
QByteArray Book::encode(const QList<BookEntry>& entries) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (i) out += ',';
        out += "{\"uid\":";
        appendJsonString(out, entries[i].uid);
        out += ",\"name\":";
        appendJsonString(out, entries[i].name);
        out += ",\"id\":";
        appendJsonString(out, entries[i].id);
        out += '}';
    }
    out += ']';
    return out;
}

std::optional<QList<BookEntry>> Book::decode(const QByteArray& bytes) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray()) return std::nullopt;
    QList<BookEntry> out;
    for (const QJsonValue& v : doc.array()) {
        if (!v.isObject()) return std::nullopt;
        const QJsonObject o = v.toObject();
        const QJsonValue uid = o.value(QStringLiteral("uid"));
        const QJsonValue name = o.value(QStringLiteral("name"));
        const QJsonValue id = o.value(QStringLiteral("id"));
        // value() gives an undefined value for a missing member, so this one test catches both
        // absent members and ones of another type. Empty strings pass.
        if (!uid.isString() || !name.isString() || !id.isString()) return std::nullopt;
        out.append(BookEntry{uid.toString(), name.toString(), id.toString()});
    }
    return out;
}

QList<BookEntry> Book::load() {
    QFile f(file());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return decode(f.readAll()).value_or(QList<BookEntry>{});
}

std::optional<QString> Book::save(const QList<BookEntry>& entries) {
    const QString path = file();
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    const QString cannotWrite = QStringLiteral("Adres defteri kaydedilemedi: %1 klasörüne yazılamıyor.").arg(folder);
    if (!keepUnloadableFile(path)) return cannotWrite;
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return cannotWrite;
    // Contacts' names and addresses are the user's own.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = encode(entries);
    // A short write skips commit(), so the half-written temporary file does not replace the book.
    if (out.write(bytes) != bytes.size() || !out.commit()) {
        out.cancelWriting();
        return QStringLiteral("Adres defteri kaydedilemedi: dosya yazılamadı (disk dolu olabilir).");
    }
    return std::nullopt;
}

// Looked up by uid alone, so an entry whose name or target changed still finds its password.
QString Book::password(const BookEntry& entry) {
    const auto pw = Keychain::get(service().toStdString(), entry.uid.toStdString());
    return pw ? QString::fromStdString(*pw) : QString();
}

bool Book::setPassword(const QString& password, const BookEntry& entry) {
    if (password.isEmpty()) {
        forgetPassword(entry);
        return true;
    }
    return Keychain::set(password.toStdString(), service().toStdString(), entry.uid.toStdString());
}

void Book::forgetPassword(const BookEntry& entry) {
    Keychain::remove(service().toStdString(), entry.uid.toStdString());
}

// Sorts the caller's list itself, so an index taken before the call may name another entry
// afterwards; a uid still finds the right one.
void Book::sortForDisplay(QList<BookEntry>& entries) {
    // The user's locale; without one (the C locale) the program's own
    // language, so Ç, Ö, Ş and Ü sort among their base letters.
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::Turkish, QLocale::Turkey);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const BookEntry& a, const BookEntry& b) { return collator.compare(a.name, b.name) < 0; });
}

}  // namespace morvask
