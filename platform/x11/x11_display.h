#pragma once
// Shared pieces of the X11 backends: owned handles, the main display's
// rectangle and a trap for X protocol errors. The sharing side's displays
// come from SharedDisplay (shared_display.h) and are never closed.
#include <X11/Xlib.h>

#include <memory>
#include <optional>

#include "platform/capture.h"

namespace morvask::x11 {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by DISPLAY, a connection of the caller's own;
// null when that fails. Only for a connection kept for the life of the
// process (closing a display while other threads use X extensions on theirs
// corrupts libXext's shared lists, see shared_display.h); the sharing side
// uses SharedDisplay.
DisplayPtr openDisplay();

// XFree for anything Xlib hands out.
struct XFreer {
    void operator()(void* p) const { XFree(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreer>;

// The main display in root-window coordinates: the primary RandR output's
// rectangle, else the first output that shows a picture, else the whole root
// window (also when the server has no RandR). Clipped to the root window.
std::optional<PixelRect> mainDisplayRect(Display* d);

// Collects X protocol errors of one display while alive, instead of letting
// Xlib's default handler end the program. The handler is installed for the
// life of the outermost trap on any thread and passes errors of other
// displays on to the handler it replaced.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* d);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far; true
    // when any of them failed since the trap was made.
    bool failedAfterSync();
    // Without waiting: whether an error has been seen so far.
    bool failed() const;

private:
    Display* d_;
};

}  // namespace morvask::x11
