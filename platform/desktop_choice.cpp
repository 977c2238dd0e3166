/*
 * Picks the desktop backend from three environment variables. chooseDesktop() classifies the
 * session first, then asks for the matching desktop; on the Wayland path the reason for a null
 * desktop comes back in the same result.
 */
#include "platform/desktop_choice.h"

#include <cstdlib>
#include <string_view>

namespace morvask {

namespace {
// An empty variable counts the same as an unset one.
bool set(const char* v) { return v && *v; }
}  // namespace

SessionKind sessionKind(const char* xdgSessionType, const char* waylandDisplay, const char* display) {
    const std::string_view type = xdgSessionType ? xdgSessionType : "";
    if (type == "wayland") return SessionKind::wayland;
    if (type == "x11") return SessionKind::x11;
    return set(waylandDisplay) && !set(display) ? SessionKind::wayland : SessionKind::x11;
}

SessionKind currentSessionKind() {
    return sessionKind(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
}

DesktopChoice chooseDesktop() {
    DesktopChoice c;
    c.session = currentSessionKind();
    if (c.session == SessionKind::x11) {
        c.desktop = x11Desktop();
        return c;
    }
    c.desktop = gnomeDesktop(&c.why);
    return c;
}

}  // namespace morvask
