#pragma once
// A test window over the whole screen that holds the keyboard focus and
// records the input events that reach it, as a local program would see them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace morvask::test {

using namespace std::chrono_literals;

// A window over the whole screen with the keyboard focus, recording what
// arrives.
class EventWindow {
public:
    EventWindow() : d_(XOpenDisplay(nullptr)) {
        if (!d_) throw std::runtime_error("no display");
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask |
                       StructureNotifyMask;
        const int s = DefaultScreen(d_);
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        XMapRaised(d_, w_);
        for (auto e = next(); e && e->type != MapNotify; e = next()) {
        }
        XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
        XSync(d_, False);
        drain();
    }
    ~EventWindow() {
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }

    Display* display() const { return d_; }

    // The next event, waiting at most `limit`.
    std::optional<XEvent> next(std::chrono::milliseconds limit = 2000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!XPending(d_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        XEvent e;
        XNextEvent(d_, &e);
        return e;
    }
    // The next event of one of the types, skipping pointer motion.
    std::optional<XEvent> nextOf(int type, std::chrono::milliseconds limit = 2000ms) {
        for (auto e = next(limit); e; e = next(limit)) {
            if (e->type == type) return e;
            if (e->type != MotionNotify) {
                ADD_FAILURE() << "event of type " << e->type << " before the expected type " << type;
                return e;
            }
        }
        return std::nullopt;
    }
    void drain() {
        XSync(d_, False);
        while (next(50ms)) {
        }
    }

    struct Pointer {
        int x, y;
        unsigned mask;
    };
    Pointer pointer() {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask;
        XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry, mask};
    }
    bool keyDown(KeySym k) {
        char keys[32];
        XQueryKeymap(d_, keys);
        const KeyCode kc = XKeysymToKeycode(d_, k);
        return (keys[kc / 8] >> (kc % 8)) & 1;
    }

private:
    Display* d_;
    Window w_;
};

inline KeySym keysymOf(XEvent& e) { return XLookupKeysym(&e.xkey, 0); }

}  // namespace morvask::test
