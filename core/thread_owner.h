#pragma once
// The one owner of the threads a program starts beside its user-interface
// thread: sharing (accept, intake, sessions, broadcast, relay slots), file
// senders and the viewer's connecting threads. Every such thread is started
// through `spawn`, so that quitting can wait for all of them to end instead
// of leaving detached threads running while the process tears down.
//
// Stopping is the owners' job, not this class's: whoever holds a socket
// shuts it down (stopShare, closing a viewer), which wakes the thread that
// blocks on it; `waitAll` then waits for the threads to return.
//
// Threads: every method may be called from any thread. A thread started here
// may itself call `spawn`. `waitAll` must not be called from a thread that
// this owner started (it would wait for itself).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace morvask {

class ThreadOwner {
public:
    // The owner of the whole process; lives until exit.
    static ThreadOwner& program();

    ThreadOwner() = default;
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // Starts `body` on a new thread named `name` (at most 15 characters are
    // kept). False, and nothing run, when the owner is closed or the system
    // has no thread to give.
    bool spawn(const std::string& name, std::function<void()> body);

    // From now on `spawn` refuses; threads already running go on.
    void close();
    bool closed() const;

    // Waits until every thread started here has returned, at most `timeout`;
    // true when none is left.
    bool waitAll(std::chrono::milliseconds timeout);

    std::size_t running() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace morvask
