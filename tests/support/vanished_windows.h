#pragma once
// Tests that drive the windows list the managed windows and then ask each
// one for its name or state. A window that closes in between answers
// BadWindow (or BadDrawable), and Xlib's default handler would end the whole
// test process for it. For these drivers such an error only means "gone":
// it is ignored, and the query that met it reads as empty (the callers
// already check each call's result). Every other error still goes to the
// handler that was there before, so real faults end the test as they did.
//
// Installed once per process, before the drivers open their displays; the
// program's own error traps, where a test links them, pass untrapped errors
// on to this handler.
#include <X11/Xlib.h>

#include <mutex>

namespace morvask::test {

namespace detail {
inline XErrorHandler& handlerBeforeVanishedWindows() {
    static XErrorHandler previous = nullptr;
    return previous;
}
inline int ignoreVanishedWindows(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    const XErrorHandler previous = handlerBeforeVanishedWindows();
    return previous ? previous(d, e) : 0;
}
}  // namespace detail

inline void tolerateVanishedWindows() {
    static std::once_flag once;
    std::call_once(once, [] { detail::handlerBeforeVanishedWindows() = XSetErrorHandler(detail::ignoreVanishedWindows); });
}

}  // namespace morvask::test
