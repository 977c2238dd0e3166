#pragma once
// The owner of the threads a program starts beside its user-interface
// thread: sharing (accept, intake, sessions, broadcast, relay slots), the
// Peers' send workers and file senders, and the viewer's connecting threads.
// Every such thread is started through `spawn` and stays joinable: the owner
// joins each one, either soon after it has returned (the next `spawn` or
// `waitAll` reaps it) or in its destructor. Nothing is detached.
//
// Stopping is the owners' job, not this class's: whoever holds a socket
// shuts it down (stopShare, closing a viewer), which wakes the thread that
// blocks on it; `waitAll` and the destructor then join the threads.
//
// Besides its workers, the owner keeps one timer (DeadlineTimer) for short
// tasks due at a deadline, such as closing a connection whose goodbye is
// stuck; its thread is joined after every worker.
//
// A body that throws ends its thread only: the error is printed on standard
// error with the thread's name.
//
// Threads: every method may be called from any thread. A thread started here
// may itself call `spawn`. `waitAll` and the destructor must not be called
// from a thread that this owner started (it would wait for itself). The
// destructor closes the owner and blocks until every thread has returned:
// whoever destroys it stops the threads' work first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline_timer.h"

namespace morvask {

class ThreadOwner {
public:
    ThreadOwner() = default;
    ~ThreadOwner();
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    // Starts `body` on a new thread named `name` (at most 15 characters are
    // kept). False, and nothing run, when the owner is closed or the system
    // has no thread to give.
    bool spawn(const std::string& name, std::function<void()> body);

    // From now on `spawn` refuses; threads already running go on.
    void close();
    bool closed() const;

    // Waits until every thread started here has returned, at most `timeout`,
    // and joins those that have; true when none is left.
    bool waitAll(std::chrono::milliseconds timeout);

    std::size_t running() const;

    // Calls `done` once no thread started here runs any more: at once when
    // none does, else on the last thread as it ends (after its body). For an
    // owner that is closed, so that no thread can start afterwards; a later
    // call replaces an earlier one not yet made.
    void whenAllEnded(std::function<void()> done);

    // The timer for short tasks due at a deadline (see DeadlineTimer).
    DeadlineTimer& timer() { return timer_; }

private:
    struct Worker {
        std::thread thread;
        bool done = false;  // under m_: the body has returned
    };
    // Takes the threads whose body has returned out of `workers_` (under m_).
    std::vector<std::thread> takeFinished();
    static void joinAll(std::vector<std::thread>& threads);

    // Destroyed after the workers have been joined: a worker may still
    // need the timer to wake it.
    DeadlineTimer timer_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::list<Worker> workers_;  // under m_
    std::size_t running_ = 0;    // under m_
    std::function<void()> allEnded_;  // under m_
    bool closed_ = false;        // under m_
};

// The owner that options structures name by pointer, where it is required:
// throws std::invalid_argument naming `what` when it is missing.
ThreadOwner& requiredOwner(ThreadOwner* owner, const char* what);

}  // namespace morvask
