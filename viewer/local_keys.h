#pragma once
// The local keyboard's keys by position: a key code of this display (X11's,
// or on Wayland evdev + 8) to the VK of the physical key it is (through the
// keyboard's XKB key names).
//
// Threads: user-interface thread only.
#include <cstdint>
#include <optional>

namespace morvask {

// Absent for keys that are not carried, and when the display's keyboard
// cannot be read.
std::optional<std::int32_t> localKeyVk(unsigned keycode);
// Reads the display's key names again (the keyboard may have changed while
// the window was in the background).
void refreshLocalKeys();

}  // namespace morvask
