#pragma once
// The local keyboard's keys by position: a key code of this display (X11's,
// or on Wayland evdev + 8) to the VK of the physical key it is (through the
// keyboard's XKB key names).
//
// Ownership: one per program, kept by its ViewerRegistry (made at the first
// viewer window) and shared by the viewer windows. On X11 it holds a
// connection of its own to the toolkit's display, closed when the last
// holder lets go: after the program's threads are joined, and never when
// the display has gone (the toolkit then ends the process first).
//
// Threads: user-interface thread only, once the QGuiApplication exists.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/key_positions.h"

namespace morvask {

class LocalKeys {
public:
    // The keyboard the windows get their keys from (that of the display
    // the toolkit shows them on).
    LocalKeys();
    ~LocalKeys();
    LocalKeys(const LocalKeys&) = delete;
    LocalKeys& operator=(const LocalKeys&) = delete;

    // Absent for keys that are not carried, and when the display's keyboard
    // cannot be read.
    std::optional<std::int32_t> vkOf(unsigned keycode);
    // Reads the display's key names again (the keyboard may have changed
    // while the window was in the background).
    void refresh();

private:
    std::unique_ptr<KeyPositions> positions_;
};

}  // namespace morvask
