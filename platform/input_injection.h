#pragma once
// Posting mouse and keyboard input into this computer's display as if it
// came from local hardware.
//
// Modifier keys are named by X keysym (XK_Shift_L, XK_Control_L ...); the
// display's keyboard map decides which key that is. Every other key is named
// by its XKB key name (AC10, RTRN, KP0 ...): the physical key, whatever
// character the display's layout puts on it.
//
// Injections are opened from the desktop (platform/desktop.h).
//
// Threads: an InputInjection belongs to one thread (a host session's). On
// X11 every InputInjection of one desktop posts through that desktop's one
// input connection to the display server, never closed, one call at a time;
// opening and dropping one opens and closes nothing. When the server goes
// away, calls do nothing (see Desktop::losses).
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/capture.h"

namespace morvask {

enum class PointerButton { left, middle, right, wheelUp, wheelDown };

class InputInjection {
public:
    virtual ~InputInjection() = default;

    // The main display's rectangle in global screen coordinates, read now,
    // so that a change of screen layout is followed. Absent if unknown.
    virtual std::optional<PixelRect> mainDisplay() = 0;

    // Global screen coordinates.
    virtual void movePointer(int x, int y) = 0;
    virtual void button(PointerButton b, bool down) = 0;
    // False when no key of the keyboard map carries the keysym; nothing is
    // posted then.
    virtual bool key(std::uint32_t keysym, bool down) = 0;
    // False when the keyboard has no key of that XKB name; nothing is
    // posted then.
    virtual bool keyAt(std::string_view xkbName, bool down) = 0;
    // Whether the key carrying the keysym is down now, from any source.
    virtual bool isKeyDown(std::uint32_t keysym) = 0;
};

}  // namespace morvask
