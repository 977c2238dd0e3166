/*
 * Writes, finds and removes the desktop entry that starts the program at login. install() has
 * entryText() build the content, with the path passed through quoteArg(), and saves it where
 * entryPath() points; installed() and remove() use that same path, so a label must stay the same
 * between calls.
 */
#include "app/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace morvask::autostart {

namespace {

// One argument of Exec, quoted as the desktop entry specification asks:
// inside double quotes, '"', '`', '$' and '\' take a backslash; then the
// value's own escaping doubles every backslash; '%' is written '%%'.
QString quoteArg(const QString& arg) {
    QString q;
    for (QChar c : arg) {
        // For example, a$b becomes a\$b here and a\\$b after the doubling below. Doubling first
        // would leave this backslash single.
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    q.replace(QLatin1String("%"), QLatin1String("%%"));
    return '"' + q + '"';
}

}  // namespace

QString entryPath(const QString& label) {
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + "/autostart/" + label + ".desktop";
}

bool installed(const QString& label) { return QFile::exists(entryPath(label)); }

QString entryText(const QString& executable) {
    // A line break would end the Exec line and turn the rest of the path into further lines of the
    // entry.
    if (executable.isEmpty() || executable.contains('\n') || executable.contains('\r')) return {};
    return QStringLiteral(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Morvask\n"
               "Comment=Oturum açılınca ekran paylaşımını başlatır\n"
               "Exec=%1 --agent\n"
               "Terminal=false\n"
               "NoDisplay=true\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(quoteArg(executable));
}

bool install(const QString& label, const QString& executable) {
    const QString text = entryText(executable);
    if (text.isEmpty()) return false;
    const QString path = entryPath(label);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray bytes = text.toUtf8();
    // Returning without commit() discards the temporary file, so an existing entry stays as it
    // was.
    if (f.write(bytes) != bytes.size()) return false;
    return f.commit();
}

void remove(const QString& label) { QFile::remove(entryPath(label)); }

}  // namespace morvask::autostart
