#pragma once
// Which desktop backend this program shares, chosen once at start from the
// session it runs in: X11 under X11 (and wherever the session does not say
// Wayland), GNOME's services on a Wayland session where Mutter offers them.
// On a Wayland session without them (another compositor) sharing cannot
// work yet; the program still connects to other computers.
//
// Threads: any; call once, early, from the program's entry (it reads the
// environment).
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace morvask {

enum class SessionKind { x11, wayland };

// From XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY (null when unset): a
// session that says "wayland" is one; one that says "x11" is X11; one that
// says neither is Wayland when only WAYLAND_DISPLAY is set.
SessionKind sessionKind(const char* xdgSessionType, const char* waylandDisplay, const char* display);
// The same from this process's environment.
SessionKind currentSessionKind();

struct DesktopChoice {
    SessionKind session = SessionKind::x11;
    // Null when this desktop cannot be shared; `why` then names what is
    // missing (for the log; not user text).
    std::shared_ptr<Desktop> desktop;
    std::string why;
};

DesktopChoice chooseDesktop();

}  // namespace morvask
