#include "app/single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace morvask {

namespace {

QString runtimeDir() {
    QString d = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    QDir().mkpath(d);
    return d;
}

// Asks the running copy to raise its window; it may be starting up and not
// listen yet, so try for a short while.
bool askRunningCopy() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 3000) {
        QLocalSocket s;
        s.connectToServer(SingleInstance::socketPath());
        if (s.waitForConnected(500)) {
            s.write("raise\n");
            s.flush();
            const bool ok = s.waitForBytesWritten(1000);
            // Wait for the other side's answer so the raise has happened.
            s.waitForReadyRead(1000);
            s.disconnectFromServer();
            return ok;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace

SingleInstance::SingleInstance(std::function<void()> raise) : raise_(std::move(raise)) {}
SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() { return runtimeDir() + "/morvask.sock"; }

bool SingleInstance::claim() {
    lock_ = std::make_unique<QLockFile>(runtimeDir() + "/morvask.lock");
    lock_->setStaleLockTime(0);  // only a dead owner's lock is stale
    if (!lock_->tryLock(0)) {
        lock_.reset();
        askRunningCopy();
        return false;
    }
    // We hold the lock: any socket file left is a dead copy's.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) return true;  // one copy still; only raising is lost
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (!s->canReadLine()) return;
                const QByteArray line = s->readLine().trimmed();
                if (line == "raise") {
                    raise_();
                    s->write("ok\n");
                    s->flush();
                }
            });
        }
    });
    return true;
}

}  // namespace morvask
