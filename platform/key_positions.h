#pragma once
// This computer's keyboard by physical key: key codes and XKB key names
// (AC10, RTRN, KP0 ...) as the display's own XKB keyboard description
// names them (on X11; on Wayland the evdev key codes' names).
//
// Threads: an object belongs to one thread (the viewer's user-interface
// thread).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvask {

class KeyPositions {
public:
    virtual ~KeyPositions() = default;
    // The XKB name of the key with this key code; absent when it has none.
    virtual std::optional<std::string> nameOf(unsigned keycode) = 0;
    // The key code of the key with this name (or alias); absent when the
    // keyboard has no such key.
    virtual std::optional<unsigned> keycodeOf(std::string_view name) = 0;
    // Reads the names again (after the keyboard description changed).
    virtual void refresh() = 0;
};

// The keyboard of the named X display (DISPLAY when empty); null when it
// cannot be opened or has no XKB.
std::unique_ptr<KeyPositions> openKeyPositions(const std::string& displayName = {});

// The keyboard of a Wayland session (platform/xkbcommon): key codes are
// evdev codes + 8, as the toolkit reports them there; the names are those
// of every evdev keyboard, whatever the layout. Null when xkbcommon has no
// keyboard description.
std::unique_ptr<KeyPositions> openEvdevKeyPositions();

}  // namespace morvask
