#pragma once
// The viewer's picture of the remote screen: a persistent BGRX canvas of the
// remote screen's size into which every frame's JPEG is decoded in place.
//
// A frame comes from the other computer and is not trusted. drawFrame
// ignores it (returns false, canvas unchanged) when the payload is shorter
// than 26 bytes, when W or H is outside 1..8192, when w is outside 1..W or h
// outside 1..H, when the JPEG's own header is missing or names another size
// than w × h (read before anything is allocated), or when the JPEG does not
// decode (the rectangle may then be partly written). x and y are not checked
// by the protocol: the part of the rectangle outside the canvas is cut off,
// and nothing is ever written outside the canvas.
//
// Threads: drawFrame on the session's receive thread, takeChanges on the
// user-interface thread; an internal lock guards the canvas, held for one
// decode or one copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace morvask {

class RemoteCanvas {
public:
    static constexpr int kMaxSide = 8192;
    static constexpr std::size_t kMinPayload = 26;

    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;  // from the top-left
        bool empty() const { return w <= 0 || h <= 0; }
    };

    // A copy of the canvas kept by the display side: BGRX rows of width × 4
    // bytes (0xffRRGGBB words in memory order), top row first.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> pixels;
    };

    // Decodes one frame payload into the canvas. A frame of another remote
    // size first replaces the canvas with a black one of the new size. True
    // when the canvas changed.
    bool drawFrame(std::span<const std::uint8_t> payload);

    // Brings `into` up to date with everything drawn since the last call:
    // a new size replaces it whole, otherwise only the changed rows are
    // copied. False when nothing changed (or there is no canvas yet).
    bool takeChanges(Picture& into);

    int width() const;
    int height() const;
    // The BGRX value of one pixel, for tests; 0 outside the canvas.
    std::uint32_t pixel(int x, int y) const;

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    bool resize(int w, int h);

    mutable std::mutex lock_;
    std::unique_ptr<std::uint8_t, Free> pixels_;
    int w_ = 0, h_ = 0;
    Rect dirty_;          // drawn since the last takeChanges
    bool resized_ = false;  // the size changed since the last takeChanges
};

}  // namespace morvask
