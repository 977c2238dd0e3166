// The keyboard of the X display that Qt shows the windows on: its name is
// read from Qt's own Xlib connection, and the keyboard opened by name.
#include "platform/window_keys.h"

#include <QGuiApplication>
#include <string>
// Last: Xlib defines macros that clash with Qt names.
#include <X11/Xlib.h>

namespace morvask {
namespace {

// Empty (DISPLAY) when the toolkit has no X connection.
std::string toolkitDisplayName() {
    if (auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        if (Display* d = x->display()) return XDisplayString(d);
    return {};
}

}  // namespace

std::unique_ptr<KeyPositions> openWindowKeyPositions() { return openKeyPositions(toolkitDisplayName()); }

}  // namespace morvask
