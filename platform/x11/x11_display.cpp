#include "platform/x11/x11_display.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace morvask::x11 {

DisplayPtr openDisplay() {
    // Other threads talk to the server on connections of their own; Xlib's
    // shared state (error handlers, display list) needs its locks for that.
    static const bool threadsReady = XInitThreads() != 0;
    (void)threadsReady;
    return DisplayPtr(XOpenDisplay(nullptr));
}

namespace {

struct ResourcesFree {
    void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputFree {
    void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcFree {
    void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

std::optional<PixelRect> outputRect(Display* d, XRRScreenResources* res, RROutput out) {
    std::unique_ptr<XRROutputInfo, OutputFree> info(XRRGetOutputInfo(d, res, out));
    if (!info || info->connection == RR_Disconnected || info->crtc == None) return std::nullopt;
    std::unique_ptr<XRRCrtcInfo, CrtcFree> crtc(XRRGetCrtcInfo(d, res, info->crtc));
    if (!crtc || crtc->width == 0 || crtc->height == 0) return std::nullopt;
    return PixelRect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
}

}  // namespace

std::optional<PixelRect> mainDisplayRect(Display* d) {
    if (!d) return std::nullopt;
    const Window root = DefaultRootWindow(d);
    const PixelRect whole{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    int evBase = 0, errBase = 0;
    std::optional<PixelRect> r;
    if (XRRQueryExtension(d, &evBase, &errBase)) {
        std::unique_ptr<XRRScreenResources, ResourcesFree> res(XRRGetScreenResourcesCurrent(d, root));
        if (res) {
            if (RROutput primary = XRRGetOutputPrimary(d, root)) r = outputRect(d, res.get(), primary);
            for (int i = 0; !r && i < res->noutput; ++i) r = outputRect(d, res.get(), res->outputs[i]);
        }
    }
    if (!r) return whole;
    // A CRTC can reach past the root window while the layout is changing.
    const int x0 = std::max(r->x, 0), y0 = std::max(r->y, 0);
    const int x1 = std::min(r->x + r->w, whole.w), y1 = std::min(r->y + r->h, whole.h);
    if (x1 <= x0 || y1 <= y0) return whole;
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Waits for the server only when some request has not been answered yet;
// after a request with a reply, its errors and those of every earlier
// request have already arrived.
void syncIfPending(Display* d) {
    if (NextRequest(d) - 1 > LastKnownRequestProcessed(d)) XSync(d, False);
}

// Which displays have an error trap open, and the errors each caught.
// This one table is process-wide on purpose, and the only such state the
// X11 backend keeps: Xlib's error handler (XSetErrorHandler) is itself one
// function for the whole process and is called with nothing but the display,
// so whatever it consults must be reachable from anywhere. It holds no
// connection: a trap adds its display on entry and takes it out on exit.
struct TrapRegistry {
    std::mutex m;
    struct Entry {
        int refs = 0;
        unsigned long errors = 0;
    };
    std::map<Display*, Entry> displays;
    int depth = 0;
    XErrorHandler previous = nullptr;
};

TrapRegistry& registry() {
    // Process-wide, as Xlib's error handler is (see above).
    static TrapRegistry r;
    return r;
}

int trapHandler(Display* d, XErrorEvent* e) {
    XErrorHandler pass = nullptr;
    {
        auto& r = registry();
        std::lock_guard g(r.m);
        auto it = r.displays.find(d);
        if (it != r.displays.end()) {
            ++it->second.errors;
            return 0;
        }
        pass = r.previous;
    }
    return pass ? pass(d, e) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
    auto& r = registry();
    std::lock_guard g(r.m);
    if (r.depth++ == 0) r.previous = XSetErrorHandler(trapHandler);
    auto& e = r.displays[d];
    ++e.refs;
    e.errors = 0;
}

ErrorTrap::~ErrorTrap() {
    // Errors of requests sent under the trap must reach it, not the handler
    // that follows.
    syncIfPending(d_);
    auto& r = registry();
    std::lock_guard g(r.m);
    auto it = r.displays.find(d_);
    if (it != r.displays.end() && --it->second.refs == 0) r.displays.erase(it);
    if (--r.depth == 0) {
        XErrorHandler current = XSetErrorHandler(r.previous);
        if (current != trapHandler) XSetErrorHandler(current);  // someone replaced ours: keep theirs
        r.previous = nullptr;
    }
}

bool ErrorTrap::failedAfterSync() {
    syncIfPending(d_);
    return failed();
}

bool ErrorTrap::failed() const {
    auto& r = registry();
    std::lock_guard g(r.m);
    auto it = r.displays.find(d_);
    return it != r.displays.end() && it->second.errors > 0;
}

}  // namespace morvask::x11
