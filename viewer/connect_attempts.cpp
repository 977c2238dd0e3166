/*
 * Sockets are held weakly under one mutex, so a track() racing with abort() either lands in the
 * list that abort() swaps out or sees the raised signal and closes its socket itself.
 */
#include "viewer/connect_attempts.h"

namespace morvask {

void ConnectAttempts::track(const std::shared_ptr<Sock>& sock) {
    std::lock_guard g(m_);
    if (stop_.raised()) {
        sock->close();
        return;
    }
    std::erase_if(socks_, [](const std::weak_ptr<Sock>& w) { return w.expired(); });
    socks_.push_back(sock);
}

void ConnectAttempts::untrack(const std::shared_ptr<Sock>& sock) {
    std::lock_guard g(m_);
    std::erase_if(socks_, [&](const std::weak_ptr<Sock>& w) {
        const auto s = w.lock();
        return !s || s == sock;
    });
}

void ConnectAttempts::abort() {
    std::vector<std::weak_ptr<Sock>> socks;
    {
        // Raised under the lock: a track() after this sees it.
        std::lock_guard g(m_);
        stop_.raise();
        socks.swap(socks_);
    }
    // Closing from the swapped-out list, with the lock released, keeps other threads' track() and
    // untrack() from waiting on it.
    for (const auto& w : socks)
        if (auto s = w.lock()) s->close();
}

}  // namespace morvask
