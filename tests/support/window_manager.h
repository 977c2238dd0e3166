/*
 * Starts openbox as a child process and keeps a separate client connection for reading what it
 * publishes. The window search, the state and the active window all rest on one property reader,
 * while requests travel the other way as client messages to the root window. The manager acts in
 * its own process and its own time, so the wait functions poll those queries up to a steady-clock
 * deadline. The constructor returns once the manager has announced itself, and the destructor ends
 * the child before the connection closes.
 */
#pragma once
// openbox on a test's X display, and what a window test asks of the window
// manager through its own Xlib connection: the managed windows, their state
// (normal, minimised, withdrawn), which one is active, and closing one as
// the close button does (_NET_CLOSE_WINDOW).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/vanished_windows.h"

namespace morvask::test {

class WindowManager {
public:
    explicit WindowManager(const std::string& display) {
        // Xlib's error handler belongs to the whole process, so it has to be in place before the
        // first query on a window that may have closed.
        tolerateVanishedWindows();
        d_ = XOpenDisplay(display.c_str());
        if (!d_) throw std::runtime_error("cannot open " + display);
        // Taken before the fork, so that the child can compare it with its own parent.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between fork and prctl, the death signal would not come; the
            // child then has another parent and leaves here.
            if (::getppid() != parent) ::_exit(127);
            ::setenv("DISPLAY", display.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("openbox", "openbox", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Running once it announces itself on the root window.
        for (int i = 0; i < 200; ++i) {
            // 200 tries 50 ms apart give openbox about 10 s.
            if (prop(root(), "_NET_SUPPORTING_WM_CHECK")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A throwing constructor runs no destructor, so the child is ended here.
        stop();
        throw std::runtime_error("openbox did not start");
    }
    ~WindowManager() {
        stop();
        XCloseDisplay(d_);
    }
    // A copy would end the same child and close the same connection a second time.
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // `none` means that WM_STATE could not be read, as for a destroyed window; `withdrawn` means
    // that it was read and held neither 1 nor 3.
    enum class State { none, normal, minimised, withdrawn };

    Window root() const { return DefaultRootWindow(d_); }

    // Managed windows whose title begins with `title`.
    std::vector<Window> windows(const std::string& title) {
        std::vector<Window> out;
        for (Window w : list(root(), "_NET_CLIENT_LIST")) {
            std::string n;
            XTextProperty tp;
            // WM_NAME is the fallback: a non-empty _NET_WM_NAME replaces it below. A window that
            // has gone gives an empty name, which matches just an empty `title`.
            if (XGetWMName(d_, w, &tp) && tp.value) {
                n.assign(reinterpret_cast<char*>(tp.value), tp.nitems);
                XFree(tp.value);
            }
            if (const auto net = utf8(w, "_NET_WM_NAME")) n = *net;
            if (n.rfind(title, 0) == 0) out.push_back(w);
        }
        return out;
    }
    // The first window whose title begins with `title`, waiting up to `limit`.
    std::optional<Window> waitWindow(const std::string& title,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looked up before the deadline is tested, so a zero limit still gets one look.
            auto ws = windows(title);
            if (!ws.empty()) return ws.front();
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    State state(Window w) {
        // WM_STATE is also the property's type, and its first value is the ICCCM state: 1 normal,
        // 3 iconic, 0 withdrawn.
        const auto v = list(w, "WM_STATE", XInternAtom(d_, "WM_STATE", False));
        if (v.empty()) return State::none;
        // A value of 1 does not settle it: with _NET_WM_STATE_HIDDEN also set, the window counts
        // as minimised.
        if (v[0] == 1) {
            for (Window a : list(w, "_NET_WM_STATE"))
                if (a == XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False)) return State::minimised;
            return State::normal;
        }
        if (v[0] == 3) return State::minimised;
        return State::withdrawn;
    }
    bool waitState(Window w, State s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (state(w) != s) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Unmapped and no longer managed as shown (closed to hidden).
    bool waitHidden(Window w, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const State s = state(w);
            // Both count, because the manager may mark the window withdrawn or remove the
            // property, and a destroyed window reads as `none`.
            if (s == State::withdrawn || s == State::none) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::optional<Window> active() {
        const auto v = list(root(), "_NET_ACTIVE_WINDOW");
        if (v.empty() || v[0] == None) return std::nullopt;
        return v[0];
    }
    bool waitActive(Window w, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // An empty optional compares unequal to any window, so having no active window keeps the
        // wait going.
        while (active() != w) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // What the title bar's close button does.
    void close(Window w) { message(w, "_NET_CLOSE_WINDOW", {CurrentTime, 2}); }
    // What the title bar's minimise button does.
    void minimise(Window w) { message(w, "WM_CHANGE_STATE", {IconicState}); }

private:
    // Sends a request about `w` to the root window, where the substructure masks deliver it to the
    // window manager. At most five values fit; those not given stay zero from `e{}`.
    void message(Window w, const char* type, std::vector<long> data) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, type, False);
        e.xclient.format = 32;
        for (std::size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
        XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        // XSendEvent just queues the request. Nothing here waits for its effect, so callers follow
        // up with a wait function.
        XFlush(d_);
    }
    // Reads up to 1024 values of a property. A missing property, another type or a vanished window
    // all give an empty vector.
    std::vector<unsigned long> list(Window w, const char* name, Atom type = AnyPropertyType) {
        Atom actual;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::vector<unsigned long> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False, type, &actual, &format, &n,
                               &after, &data) == Success &&
            data) {
            // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the
            // cast; other formats have a different layout and are left out.
            if (format == 32) {
                auto* v = reinterpret_cast<unsigned long*>(data);
                out.assign(v, v + n);
            }
            XFree(data);
        }
        return out;
    }
    bool prop(Window w, const char* name) { return !list(w, name).empty(); }
    std::optional<std::string> utf8(Window w, const char* name) {
        Atom actual;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::optional<std::string> out;
        // The length is in 32-bit units, so 1024 reads at most 4096 bytes of a title.
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False,
                               XInternAtom(d_, "UTF8_STRING", False), &actual, &format, &n, &after, &data) ==
                Success &&
            data) {
            // An empty name stays nullopt, so windows() keeps the WM_NAME it already has.
            if (n) out = std::string(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        return out;
    }
    void stop() {
        // Resetting the pid makes a second call do nothing, so it cannot signal a process that
        // later got the same number.
        if (pid_ > 0) {
            terminateChild(pid_, std::chrono::seconds(5));
            pid_ = -1;
        }
    }

    Display* d_ = nullptr;
    pid_t pid_ = -1;
};

}  // namespace morvask::test
