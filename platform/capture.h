#pragma once
// Still pictures of this computer's main display, taken on demand.
//
// A picture is BGRX: 4 bytes a pixel, blue, green, red, then one ignored
// byte, rows from the top, `pitch` bytes apart. The capture owns two
// pictures and grabs into them in turn: pixels() is the picture of the last
// grab, previous() the one of the grab before, kept as it was without
// copying it. A grab refreshes only what changed on the screen since that
// buffer was last refreshed. The mouse pointer is never in the picture.
//
// Captures are opened from the desktop (platform/desktop.h). When the display
// server goes away, grabs report GrabResult::lost (see Desktop::losses).
//
// Threads: a ScreenCapture belongs to the one thread that opened it (the
// frame broadcast). On X11 all captures of one desktop use one connection to
// the display server, never closed; one capture holds it at a time, and
// opening another waits (at most 20 seconds, then fails) until the one
// before is destroyed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace morvask {

// A rectangle in pixels, origin top-left.
struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w < 1 || h < 1; }
    bool operator==(const PixelRect&) const = default;
};

enum class GrabResult {
    ok,
    retry,    // this grab failed; the next one may work
    rebuild,  // the display changed (size, server); open a new capture
    giveUp,   // capture cannot work on this display
    lost,     // the display server went away (Desktop::losses)
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Size of the main display, fixed for the life of the capture.
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::size_t pitch() const = 0;
    // The picture of the last successful grab, and of the one before it
    // (all zero until there was one). A failed grab changes neither.
    virtual const std::uint8_t* pixels() const = 0;
    virtual const std::uint8_t* previous() const = 0;

    // Refreshes the whole picture.
    virtual GrabResult grabAll() = 0;

    // True when the display server reports which parts of the screen it
    // changed. Only then does grabChanged refresh less than everything.
    virtual bool tracksChanges() const = 0;

    // Refreshes what changed and lists in `refreshed` the parts that were
    // captured anew (inside the picture, possibly overlapping); everywhere
    // else the new picture equals the previous one, as far as the server's
    // change reports are complete. Without change tracking it refreshes
    // everything and lists the whole picture. Some servers miss changes in
    // their reports, so callers compare the whole picture now and then.
    virtual GrabResult grabChanged(std::vector<PixelRect>& refreshed) = 0;

    // Waits until the server reports a change made since the last grab, or
    // `limit` passes; true when a change was reported (or the server went
    // away, which the next grab tells). Without change tracking it waits out
    // the limit and returns false.
    virtual bool waitForChange(std::chrono::milliseconds limit) {
        std::this_thread::sleep_for(limit);
        return false;
    }
};

}  // namespace morvask
