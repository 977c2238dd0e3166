#include "platform/x11/shared_display.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "platform/capture.h"
#include "platform/display_loss.h"
#include "platform/x11/x11_display.h"

namespace morvask::x11 {
namespace {

// The displays opened here, and those whose server went away. Guarded by a
// lock that is never held while Xlib is called, so the I/O error handler
// (which runs inside an Xlib call on any thread) can always take it.
struct LossRegistry {
    std::mutex m;
    std::set<Display*> ours;
    std::set<Display*> dead;
    XIOErrorHandler previous = nullptr;
    std::atomic<std::uint64_t> losses{0};
};

LossRegistry& registry() {
    // Never destroyed: a thread may still find a loss while the process ends.
    static LossRegistry* r = new LossRegistry;
    return *r;
}

int ioErrorHandler(Display* d) {
    auto& r = registry();
    XIOErrorHandler pass = nullptr;
    bool ours = false;
    {
        std::lock_guard g(r.m);
        ours = r.ours.count(d) != 0;
        if (ours && r.dead.insert(d).second) r.losses.fetch_add(1);
        pass = r.previous;
    }
    if (ours) {
#ifndef MORVASK_HAVE_XIO_EXIT_HANDLER
        // Without a per-display exit handler Xlib ends the process when this
        // returns. Parking the thread that found the loss is the one way to
        // keep the rest of the program running; it holds no lock of ours,
        // only the dead display (and the lease it was using).
        for (;;) ::pause();
#endif
        return 0;
    }
    // Another part of the program's display (the toolkit's): its own
    // handler decides, as before ours was installed.
    return pass ? pass(d) : 0;
}

#ifdef MORVASK_HAVE_XIO_EXIT_HANDLER
// Called by Xlib after ioErrorHandler returned; returning from it lets the
// failed call return instead of the process ending.
void ioErrorExit(Display*, void*) {}
#endif

// Opens the display named by DISPLAY and registers it as ours.
Display* openOurs() {
    // Several threads talk to the server; Xlib's shared state (error
    // handlers, display list) needs its locks for that.
    static const bool threadsReady = XInitThreads() != 0;
    (void)threadsReady;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    auto& r = registry();
    std::lock_guard g(r.m);
    r.ours.insert(d);
    // Installed, or installed again, after whoever set the handler last (the
    // toolkit sets its own when it starts); theirs still handles their
    // displays.
    XIOErrorHandler before = XSetIOErrorHandler(ioErrorHandler);
    if (before != ioErrorHandler) r.previous = before;
#ifdef MORVASK_HAVE_XIO_EXIT_HANDLER
    XSetIOErrorExitHandler(d, ioErrorExit, nullptr);
#endif
    return d;
}

std::string displayName() {
    const char* n = std::getenv("DISPLAY");
    return n ? n : "";
}

// Reads what the server sent since the last lease. On a connection nobody
// asked anything for a while this is where a dead server shows.
void readPending(Display* d) {
    while (!displayLost(d) && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    }
}

}  // namespace

bool displayLost(Display* d) {
    auto& r = registry();
    std::lock_guard g(r.m);
    return r.dead.count(d) != 0;
}

SharedDisplay& SharedDisplay::input() {
    static SharedDisplay* s = new SharedDisplay;  // never closed, see above
    return *s;
}

SharedDisplay& SharedDisplay::capture() {
    static SharedDisplay* s = new SharedDisplay;
    return *s;
}

SharedDisplay::Lease SharedDisplay::lease(std::chrono::milliseconds wait) {
    Lease l;
    l.lock_ = std::unique_lock(m_, std::defer_lock);
    if (!l.lock_.try_lock_for(wait)) return Lease{};
    const std::string name = displayName();
    if (d_ && !displayLost(d_) && name == name_) readPending(d_);
    if (!d_ || displayLost(d_) || name != name_) {
        // The old connection, if any, stays open and unused.
        if (d_) abandoned_.push_back(d_);
        d_ = openOurs();
        name_ = name;
    }
    l.d_ = d_;
    return l;
}

Display* SharedDisplay::Lease::get() const { return d_ && !displayLost(d_) ? d_ : nullptr; }

bool SharedDisplay::Lease::lost() const { return d_ && displayLost(d_); }

}  // namespace morvask::x11

namespace morvask {

std::uint64_t displayLosses() { return x11::registry().losses.load(); }

// The screen-size question goes over the input connection, like injection.
std::optional<PixelRect> mainDisplayBounds() {
    auto lease = x11::SharedDisplay::input().lease();
    if (!lease) return std::nullopt;
    auto r = x11::mainDisplayRect(lease.get());
    if (lease.lost()) return std::nullopt;
    return r;
}

}  // namespace morvask
