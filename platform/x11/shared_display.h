#pragma once
// The X11 desktop's few connections to the X server, and what happens when
// the server goes away.
//
// Why connections are never closed: libXext keeps, per extension, one list
// of the displays that use it, shared by every thread of the process.
// Closing a display frees its entries while other threads look up their own
// displays in the same lists without holding the lock that guards them; when
// sessions opened and closed displays of their own on many threads, that
// corrupted the heap within seconds. So each X11 desktop (x11_desktop.cpp)
// owns one Connections, with one connection per purpose:
//
//   input      input injection and questions about the screen (its size,
//              the keyboard), shared by every session: one thread at a time
//              uses it, holding its lease only for a few requests.
//   capture    the frame broadcast's capture: one capture at a time holds
//              its lease for as long as it lives, the next waits for it.
//
// A connection is opened at its first lease. It is left open, unused (never
// closed), and a new one opened when DISPLAY names another server than it was
// opened for, or when the server went away. The Connections is shared by its
// desktop and by every capture and injection opened from it; when the last
// of them lets go, its displays are still not closed: they stay open,
// unused, until the process ends (libXext's lists keep them).
//
// The server going away: Xlib's default is to end the process. Every display
// opened here instead gets an I/O error handler and exit handler that only
// mark it dead and return; the Xlib call under way then fails and returns.
// The mark is the display's own (Xlib's per-display extension data), and so
// is the count of its owner's losses that it adds to: nothing process-wide
// records them. Xlib leaves a dead display locked for the thread that found
// the loss, so no other thread may call Xlib on it afterwards: a lease
// hands out a dead display as null, and the holder that was using it when it
// broke must stop using it (check lost() after requests that may have
// failed).
//
// Threads: any thread. A lease belongs to the thread that took it.
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/input_injection.h"

namespace morvask::x11 {

class SharedDisplay {
public:
    // `losses` counts the breaks of this connection (and of its owner's
    // others).
    explicit SharedDisplay(std::shared_ptr<std::atomic<std::uint64_t>> losses);
    // Leaves the displays it opened open (see above).
    ~SharedDisplay() = default;
    SharedDisplay(const SharedDisplay&) = delete;
    SharedDisplay& operator=(const SharedDisplay&) = delete;

    // Exclusive use of the connection until destroyed. The SharedDisplay
    // must outlive it.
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
    const std::shared_ptr<std::atomic<std::uint64_t>> losses_;
    std::timed_mutex m_;
    Display* d_ = nullptr;   // under m_
    std::string name_;       // the DISPLAY value d_ was opened for
    std::vector<Display*> abandoned_;  // under m_; left open, never used again
};

// The connections of one X11 desktop. Made by it and shared with the
// captures and injections it opens (each holds it as long as it lives).
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    SharedDisplay& input() { return input_; }
    SharedDisplay& capture() { return capture_; }
    // How many of these connections have been found broken.
    std::uint64_t losses() const { return losses_->load(); }

private:
    const std::shared_ptr<std::atomic<std::uint64_t>> losses_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    SharedDisplay input_{losses_};
    SharedDisplay capture_{losses_};
};

// Whether this display, opened by a SharedDisplay, has lost its server.
// Called by the thread that holds its lease.
bool displayLost(Display* d);

// The backend's parts, each on `connections` (input_xtest.cpp,
// capture_xshm.cpp, shared_display.cpp). See platform/capture.h and
// platform/input_injection.h for what they do.

// Null when the display named by DISPLAY cannot be opened or lacks the
// XTEST extension. Cheap: it asks the shared input connection.
std::unique_ptr<InputInjection> openInputInjection(std::shared_ptr<Connections> connections);
// The main display: the primary RandR output, else the first active
// output, else the whole root window. Null when the display cannot be
// opened, has no usable picture format, or another capture still holds the
// capture connection (after waiting for it).
std::unique_ptr<ScreenCapture> openScreenCapture(std::shared_ptr<Connections> connections);
// Opens the capture connection unless it is open already (or a capture
// holds it: it does not wait), so that it is in place before the first
// viewer.
void openCaptureConnection(Connections& connections);
// The main display's rectangle on the screen, asked on the input
// connection; absent when the display cannot be opened or went away.
std::optional<PixelRect> mainDisplayBounds(Connections& connections);

}  // namespace morvask::x11
