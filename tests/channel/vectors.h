#pragma once
// The protocol known-answer vectors in tests/data/protocol.json, computed by
// an implementation independent of ours.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <stdexcept>

namespace morvask::test {

inline QJsonObject protocolVectors() {
    QFile f(MORVASK_TEST_DATA "/protocol.json");
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("protocol.json missing");
    return QJsonDocument::fromJson(f.readAll()).object();
}

inline std::string str(const QJsonValue& v) { return v.toString().toStdString(); }

}  // namespace morvask::test
