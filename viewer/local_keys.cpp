#include "viewer/local_keys.h"

#include <QGuiApplication>
#include <memory>

#include "core/keys.h"
#include "platform/key_positions.h"
#include "platform/window_keys.h"

namespace morvask {
namespace {

bool onWayland() { return qGuiApp && qGuiApp->platformName().startsWith(QStringLiteral("wayland")); }

struct Local {
    // The keyboard the windows get their keys from (that of the display the
    // toolkit shows them on).
    std::unique_ptr<KeyPositions> positions = onWayland() ? openEvdevKeyPositions() : openWindowKeyPositions();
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
