#pragma once
// The program's few connections to the X server, each opened once and kept
// until the process ends, and what happens when the server goes away.
//
// Why connections are never closed: libXext keeps, per extension, one list
// of the displays that use it, shared by every thread of the process.
// Closing a display frees its entries while other threads look up their own
// displays in the same lists without holding the lock that guards them; when
// sessions opened and closed displays of their own on many threads, that
// corrupted the heap within seconds. So there is one connection per purpose:
//
//   input()    input injection and questions about the screen (its size, the
//              keyboard), shared by every session: one thread at a time uses
//              it, holding its lease only for a few requests.
//   capture()  the frame broadcast's capture: one capture at a time holds
//              its lease for as long as it lives, the next waits for it.
//
// A connection is opened at its first lease. It is left open, unused (never
// closed), and a new one opened when DISPLAY names another server than it was
// opened for, or when the server went away (see platform/display_loss.h).
//
// The server going away: Xlib's default is to end the process. Every display
// opened here instead gets an I/O error handler and exit handler that only
// mark it dead and return; the Xlib call under way then fails and returns.
// Xlib leaves a dead display locked for the thread that found the loss, so
// no other thread may call Xlib on it afterwards: a lease hands out a dead
// display as null, and the holder that was using it when it broke must stop
// using it (check lost() after requests that may have failed).
//
// Threads: any thread. A lease belongs to the thread that took it.
#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvask::x11 {

class SharedDisplay {
public:
    static SharedDisplay& input();
    static SharedDisplay& capture();

    // Exclusive use of the connection until destroyed.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;

        // Null when no server answers, or when the connection broke during
        // this lease.
        Display* get() const;
        explicit operator bool() const { return get() != nullptr; }
        // Whether the connection broke while this lease held it.
        bool lost() const;

    private:
        friend class SharedDisplay;
        std::unique_lock<std::timed_mutex> lock_;
        Display* d_ = nullptr;
    };

    // Waits for the connection (at most `wait`; a lease whose lock was not
    // had is empty) and opens it if needed. Events that arrived since the
    // last lease are read first, which also finds a connection that broke
    // while nobody used it; keyboard mapping changes are applied.
    Lease lease(std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    SharedDisplay() = default;

    std::timed_mutex m_;
    Display* d_ = nullptr;   // under m_
    std::string name_;       // the DISPLAY value d_ was opened for
    std::vector<Display*> abandoned_;  // under m_; left open, never used again
};

// Whether this display, opened by SharedDisplay, has lost its server.
bool displayLost(Display* d);

}  // namespace morvask::x11
