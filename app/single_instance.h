#pragma once
// One copy of the program per user. The first copy holds a lock file and a
// local socket in the user's runtime directory (XDG_RUNTIME_DIR, private to
// the user); a later start finds the lock taken, asks the running copy over
// the socket to bring its window to the front, and ends.
//
// Threads: user-interface thread only (QLocalServer lives on its loop).
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

class QLocalServer;

namespace morvask {

class SingleInstance : public QObject {
public:
    // `raise` runs on the user-interface thread whenever a later start asks.
    explicit SingleInstance(std::function<void()> raise);
    ~SingleInstance() override;

    // True when this is the only copy (it now serves later starts); false
    // when another copy runs, which has been asked to raise its window.
    bool claim();

    static QString socketPath();

private:
    std::function<void()> raise_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

}  // namespace morvask
