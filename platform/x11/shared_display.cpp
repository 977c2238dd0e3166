#include "platform/x11/shared_display.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/x11/x11_display.h"

namespace morvask::x11 {
namespace {

// Tags our mark among a display's extension data (Xlib's extensions number
// theirs by their major opcode, which is under 256).
constexpr int kMarkNumber = 0x4d565231;

// What a display opened here carries as its own extension data: whether its
// server went away, and the count of its owner's losses to add to then.
struct LossMark {
    std::atomic<bool> dead{false};
    std::shared_ptr<std::atomic<std::uint64_t>> losses;
};

// Xlib frees the record itself; the mark is ours.
int freeMark(XExtData* e) {
    delete reinterpret_cast<LossMark*>(e->private_data);
    e->private_data = nullptr;
    return 0;
}

// The display's mark; null for a display not opened here (the toolkit's).
// Only the thread using the display reads its list.
LossMark* markOf(Display* d) {
    XEDataObject object;
    object.display = d;
    XExtData* e = XFindOnExtensionList(XEHeadOfExtensionList(object), kMarkNumber);
    return e ? reinterpret_cast<LossMark*>(e->private_data) : nullptr;
}

// The handler that was installed before ours, which still decides for the
// displays that are not ours. Process-wide, like Xlib's I/O error handler
// itself (XSetIOErrorHandler is one function for the whole process); this
// pointer is the only state of ours that the handler needs beyond the
// display's own mark.
std::atomic<XIOErrorHandler>& previousHandler() {
    static std::atomic<XIOErrorHandler> previous{nullptr};
    return previous;
}

int ioErrorHandler(Display* d) {
    if (LossMark* mark = markOf(d)) {
        if (!mark->dead.exchange(true)) mark->losses->fetch_add(1);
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
    const XIOErrorHandler pass = previousHandler().load();
    return pass ? pass(d) : 0;
}

#ifdef MORVASK_HAVE_XIO_EXIT_HANDLER
// Called by Xlib after ioErrorHandler returned; returning from it lets the
// failed call return instead of the process ending.
void ioErrorExit(Display*, void*) {}
#endif

// Opens the display named by DISPLAY and marks it as ours, counting its
// losses in `losses`.
Display* openOurs(const std::shared_ptr<std::atomic<std::uint64_t>>& losses) {
    // Several threads talk to the server; Xlib's shared state (error
    // handlers, display list) needs its locks for that.
    static const bool threadsReady = XInitThreads() != 0;
    (void)threadsReady;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    // Xlib frees the record with free() if the display is ever closed.
    auto* e = static_cast<XExtData*>(std::calloc(1, sizeof(XExtData)));
    if (!e) return nullptr;  // left open, unused, as a broken one would be
    auto* mark = new LossMark;
    mark->losses = losses;
    e->number = kMarkNumber;
    e->free_private = freeMark;
    e->private_data = reinterpret_cast<XPointer>(mark);
    XEDataObject object;
    object.display = d;
    XAddToExtensionList(XEHeadOfExtensionList(object), e);
    // Installed, or installed again, after whoever set the handler last (the
    // toolkit sets its own when it starts); theirs still handles their
    // displays.
    const XIOErrorHandler before = XSetIOErrorHandler(ioErrorHandler);
    if (before != ioErrorHandler) previousHandler().store(before);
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
    const LossMark* mark = markOf(d);
    return mark && mark->dead.load();
}

SharedDisplay::SharedDisplay(std::shared_ptr<std::atomic<std::uint64_t>> losses) : losses_(std::move(losses)) {}

SharedDisplay::Lease SharedDisplay::lease(std::chrono::milliseconds wait) {
    Lease l;
    l.lock_ = std::unique_lock(m_, std::defer_lock);
    if (!l.lock_.try_lock_for(wait)) return Lease{};
    const std::string name = displayName();
    if (d_ && !displayLost(d_) && name == name_) readPending(d_);
    if (!d_ || displayLost(d_) || name != name_) {
        // The old connection, if any, stays open and unused.
        if (d_) abandoned_.push_back(d_);
        d_ = openOurs(losses_);
        name_ = name;
    }
    l.d_ = d_;
    return l;
}

Display* SharedDisplay::Lease::get() const { return d_ && !displayLost(d_) ? d_ : nullptr; }

bool SharedDisplay::Lease::lost() const { return d_ && displayLost(d_); }

// The screen-size question goes over the input connection, like injection.
std::optional<PixelRect> mainDisplayBounds(Connections& connections) {
    auto lease = connections.input().lease();
    if (!lease) return std::nullopt;
    auto r = mainDisplayRect(lease.get());
    if (lease.lost()) return std::nullopt;
    return r;
}

}  // namespace morvask::x11
