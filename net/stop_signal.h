#pragma once
// A one-way switch that an owner raises to stop blocking waits that are not
// on a socket of its own: a connect that has not reached its peer yet, a
// pause between reconnections. Once raised it stays raised; it is never reset
// (an owner that starts again makes a new one).
//
// Waiters watch its descriptor with poll beside their own (Sock::connect,
// Sock::waitReadable) or wait on it alone (waitFor).
//
// Threads: every method may be called from any thread.
#include <atomic>
#include <chrono>

namespace morvask {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Wakes every waiter, now and later.
    void raise();
    bool raised() const { return raised_; }
    // Waits until raised, at most `limit`; true when raised.
    bool waitFor(std::chrono::milliseconds limit) const;
    // Readable (POLLIN) once raised; -1 when the system had no descriptor
    // to give, and then only raised() and waitFor tell.
    int fd() const { return fd_; }

private:
    const int fd_;
    std::atomic<bool> raised_{false};
};

}  // namespace morvask
