/*
 * Keeps a set of text lines in a file that is read afresh for every query and rewritten for every
 * new entry. Pins and VUR1 consents share that set and differ only by the "vur1 " prefix. Lines
 * are compared exactly, so keys should come from keyFor.
 */
#include "viewer/handshake_pins.h"

#include <QFile>
#include <QSaveFile>
#include <QString>
#include <mutex>
#include <set>

#include "core/ids.h"
#include "core/store.h"

namespace morvask {

namespace {

// One lock for the whole process, not one per object: two objects on the same file could otherwise
// both read the old set, and the later commit would drop the other's entry.
std::mutex& fileLock() {
    static std::mutex m;
    return m;
}

std::set<std::string> readAll(const std::string& file) {
    std::set<std::string> keys;
    QFile f(QString::fromStdString(file));
    if (!f.open(QIODevice::ReadOnly)) return keys;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (!line.isEmpty()) keys.insert(line.toStdString());
    }
    return keys;
}

}  // namespace

std::string HandshakePins::programFile() { return Store::dir() + "/handshake-pins"; }

// Through the relay, "123 456 789" becomes "id 123456789"; only spaces are dropped.
std::string HandshakePins::keyFor(const std::string& target, bool viaRelay) {
    if (viaRelay) {
        std::string digits;
        for (char c : target)
            if (c != ' ') digits += c;
        return "id " + digits;
    }
    const HostPort hp = splitHostPort(target, kPort);
    return "tcp " + QString::fromStdString(hp.host).toLower().toStdString() + " " + std::to_string(hp.port);
}

bool HandshakePins::has(const std::string& line) const {
    std::lock_guard g(fileLock());
    return readAll(file_).count(line) > 0;
}

void HandshakePins::add(const std::string& line) {
    std::lock_guard g(fileLock());
    std::set<std::string> keys = readAll(file_);
    if (!keys.insert(line).second) return;
    // QSaveFile writes to a temporary file and replaces the real one in commit(), so a failed
    // write leaves the old entries in place.
    QSaveFile f(QString::fromStdString(file_));
    if (!f.open(QIODevice::WriteOnly)) return;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const auto& k : keys) f.write(QByteArray::fromStdString(k + "\n"));
    f.commit();
}

bool HandshakePins::pinned(const std::string& key) const { return has(key); }
void HandshakePins::pin(const std::string& key) { add(key); }
bool HandshakePins::oldAllowed(const std::string& key) const { return has("vur1 " + key); }
void HandshakePins::allowOld(const std::string& key) { add("vur1 " + key); }

}  // namespace morvask
