#include "viewer/local_keys.h"

#include <QGuiApplication>
#include <memory>
#include <string>

#include "core/keys.h"
#include "platform/key_positions.h"
// Last: Xlib defines macros that clash with Qt names.
#include <X11/Xlib.h>

namespace morvask {
namespace {

// The keyboard of the display the toolkit shows the windows on (which need
// not be DISPLAY's when the program was told another).
std::string toolkitDisplay() {
    if (auto* x = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        if (Display* d = x->display()) return XDisplayString(d);
    return {};
}

bool onWayland() { return qGuiApp && qGuiApp->platformName().startsWith(QStringLiteral("wayland")); }

struct Local {
    std::unique_ptr<KeyPositions> positions = onWayland() ? openEvdevKeyPositions() : openKeyPositions(toolkitDisplay());
};

// Kept for the life of the process: closing it at exit could meet a
// display that has already gone.
Local& local() {
    static Local* l = new Local;
    return *l;
}

}  // namespace

std::optional<std::int32_t> localKeyVk(unsigned keycode) {
    auto& p = local().positions;
    if (!p) return std::nullopt;
    const auto name = p->nameOf(keycode);
    if (!name) return std::nullopt;
    return vkOfKeyName(*name);
}

void refreshLocalKeys() {
    if (auto& p = local().positions) p->refresh();
}

}  // namespace morvask
