#pragma once
// The connection attempts of one program that have not yet opened their
// viewer window, so that quitting can end them at once: those still in their
// TCP connect or waiting for the relay's answer wake through the stop signal,
// those in the handshake or waiting for the host's approval (up to 90 s)
// through their socket, which is shut down.
//
// The program owns one (the desktop program's App, a test its fixture) and
// names it in ConnectSettings; it must outlive the attempts' threads.
//
// Threads: every method may be called from any thread.
#include <memory>
#include <mutex>
#include <vector>

#include "net/sock.h"
#include "net/stop_signal.h"

namespace morvask {

class ConnectAttempts {
public:
    // Raised by abort(): connects and the relay's answer watch it.
    const StopSignal& stop() const { return stop_; }

    // Registers an attempt's socket until untrack; after abort() it is shut
    // down here at once instead.
    void track(const std::shared_ptr<Sock>& sock);
    void untrack(const std::shared_ptr<Sock>& sock);

    // Ends every attempt now and every later one as soon as it has a socket
    // (the program is quitting). Sessions already running are not touched.
    void abort();
    bool aborted() const { return stop_.raised(); }

private:
    StopSignal stop_;
    std::mutex m_;
    std::vector<std::weak_ptr<Sock>> socks_;  // under m_
};

}  // namespace morvask
