#pragma once
// The IPv4 listening socket of the sharing side. start() and stop() come from
// the controlling thread; accept() blocks on the accept thread and returns
// nullopt once stop() has run. A new Listener is made for each period of
// sharing.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/sock.h"

namespace morvask {

struct Accepted {
    std::shared_ptr<Sock> sock;
    std::string address;  // the peer's dotted-decimal IPv4 address
};

class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds 0.0.0.0:port with SO_REUSEADDR and a backlog of 1024.
    bool start(int port);
    // nullopt on failure; *error (when given) then holds errno, so a caller
    // can tell a closed listener from a passing shortage of descriptors.
    std::optional<Accepted> accept(int* error = nullptr);
    void stop();
    // For a caller that waits on the listener with its own poll or epoll and
    // accepts with accept4 itself: the listening descriptor, made
    // non-blocking and kept from being released until releaseDescriptor().
    // stop() still shuts it down meanwhile, which the caller's poll reports
    // and after which accepting fails. -1 when not listening.
    int holdDescriptor();
    void releaseDescriptor() { release(); }
    // The bound port (useful after start(0)); 0 when not listening.
    int port() const;

private:
    // Same discipline as Sock: the descriptor is released when no accept() is
    // inside the system call any more.
    int acquire();
    void release();

    mutable std::mutex lock_;
    int fd_ = -1;
    bool stopped_ = false;
    int users_ = 0;
};

}  // namespace morvask
