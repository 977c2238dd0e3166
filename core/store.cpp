#include "core/store.h"

#include <openssl/rand.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cstdlib>

#include "core/ids.h"
#include "core/keychain.h"
#include "core/private_files.h"

namespace morvask {

namespace {
QSettings settings() { return QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")); }

// Writes one setting into a file private to the user: its folder made 0700
// and the file 0600 before QSettings writes it (it keeps the permissions of
// the file it replaces).
void writeSetting(const QString& key, const QVariant& value) {
    QSettings s = settings();
    const QString file = s.fileName();
    privatefs::makeDir(QFileInfo(file).absolutePath().toStdString());
    privatefs::prepareFile(file.toStdString());
    s.setValue(key, value);
    s.sync();
    privatefs::narrowFile(file.toStdString());
}

bool isNineDigits(const QString& s) {
    if (s.size() != 9) return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}
}  // namespace

std::string Store::dir() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = base + QStringLiteral("/Morvask");
    privatefs::makeDir(path.toStdString());
    return path.toStdString();
}

std::string Store::loadID() {
    const QString path = QString::fromStdString(dir()) + QStringLiteral("/id.txt");
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray raw = f.read(64);  // an ID file is nine bytes; anything much longer is not one
        const QString text = QString::fromUtf8(raw).trimmed();
        if (isNineDigits(text)) return text.toStdString();
    }
    std::string id = randomDigits(9);
    if (id.empty()) return id;  // no random source: no ID rather than a guessable one
    if (id[0] == '0') id[0] = '1';
    QSaveFile out(path);
    if (out.open(QIODevice::WriteOnly)) {
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        out.write(id.data(), static_cast<qint64>(id.size()));
        out.commit();
    }
    return id;
}

std::string Store::randomDigits(int n) {
    std::string out;
    if (n <= 0) return out;
    out.reserve(n);
    while (static_cast<int>(out.size()) < n) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) return {};  // never digits made of a failed source
        if (b <= 249) out += static_cast<char>('0' + b % 10);
    }
    return out;
}

bool Store::unattendedEnabled() { return settings().value(QStringLiteral("unattended"), false).toBool(); }

void Store::setUnattendedEnabled(bool on) { writeSetting(QStringLiteral("unattended"), on); }

std::string Store::relayAddress() {
    if (const char* env = std::getenv("MORVASK_RELAY"); env && *env) return env;
    const QString text = settings().value(QStringLiteral("relay")).toString().trimmed();
    return text.isEmpty() ? std::string(kRelayDefault) : text.toStdString();
}

void Store::setRelayAddress(const std::string& address) {
    writeSetting(QStringLiteral("relay"), QString::fromStdString(address));
}

std::optional<std::string> Store::loadUnattendedPassword() { return Keychain::get(uService(), "host"); }

bool Store::saveUnattendedPassword(const std::string& pw) { return Keychain::set(pw, uService(), "host"); }

}  // namespace morvask
