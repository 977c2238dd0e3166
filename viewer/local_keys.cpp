/*
 * A key code is looked up in two steps, first to a key name through the reader chosen once at
 * construction, then to a VK by that name; either step may yield nothing.
 */
#include "viewer/local_keys.h"

#include <QGuiApplication>

#include "core/keys.h"
#include "platform/window_keys.h"

namespace morvask {
namespace {

bool onWayland() { return qGuiApp && qGuiApp->platformName().startsWith(QStringLiteral("wayland")); }

}  // namespace

LocalKeys::LocalKeys() : positions_(onWayland() ? openEvdevKeyPositions() : openWindowKeyPositions()) {}

LocalKeys::~LocalKeys() = default;

std::optional<std::int32_t> LocalKeys::vkOf(unsigned keycode) {
    // Without a reader every key is absent.
    if (!positions_) return std::nullopt;
    const auto name = positions_->nameOf(keycode);
    if (!name) return std::nullopt;
    return vkOfKeyName(*name);
}

void LocalKeys::refresh() {
    if (positions_) positions_->refresh();
}

}  // namespace morvask
