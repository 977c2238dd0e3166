#pragma once
// The keyboard that this program's windows get their key events from, by
// physical key (platform/key_positions.h). On X11 that is the keyboard of
// the X display the toolkit shows the windows on, which need not be
// DISPLAY's when the program was told another; a toolkit that is not on X11
// (offscreen) gets DISPLAY's.
//
// Threads: the user-interface thread, once the QGuiApplication exists; the
// object then belongs to that thread.
#include <memory>

#include "platform/key_positions.h"

namespace morvask {

// The X11 backend (platform/x11), through the toolkit's own X connection.
// Null when that display's keyboard cannot be read or has no XKB.
std::unique_ptr<KeyPositions> openWindowKeyPositions();

}  // namespace morvask
