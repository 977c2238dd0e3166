#pragma once
// Frame payloads for viewer tests: solid-colour JPEG tiles with the frame
// header in front, and a JPEG whose header claims another size.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/messages.h"
#include "platform/jpeg.h"

namespace morvask::test {

// A w × h JPEG of one colour (0xRRGGBB) at quality 95.
inline Bytes solidJpeg(int w, int h, std::uint32_t rgb, int quality = 95) {
    std::vector<std::uint32_t> px(std::size_t(w) * std::size_t(h), rgb | 0xff000000u);
    const BgrxView v{reinterpret_cast<const std::uint8_t*>(px.data()), w, h, std::size_t(w) * 4};
    auto j = jpegData(v, quality);
    if (!j) throw std::runtime_error("cannot encode a test JPEG");
    return *j;
}

inline Bytes frame(const FrameHeader& h, const Bytes& jpeg) { return encodeFrame(h, jpeg); }

// A solid tile at (x, y) of a W × H screen.
inline Bytes tile(int W, int H, int x, int y, int w, int h, std::uint32_t rgb) {
    return encodeFrame({W, H, x, y, w, h}, solidJpeg(w, h, rgb));
}

// The JPEG with the width and height of its frame header (SOF) replaced.
inline Bytes withClaimedSize(Bytes jpeg, int w, int h) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc1 || jpeg[i + 1] == 0xc2)) {
            jpeg[i + 5] = std::uint8_t(h >> 8);
            jpeg[i + 6] = std::uint8_t(h);
            jpeg[i + 7] = std::uint8_t(w >> 8);
            jpeg[i + 8] = std::uint8_t(w);
            return jpeg;
        }
    }
    throw std::runtime_error("no SOF marker");
}

// Whether a BGRX pixel is within `tol` of 0xRRGGBB in every channel (JPEG is lossy).
inline bool near(std::uint32_t bgrx, std::uint32_t rgb, int tol = 8) {
    for (int shift : {0, 8, 16}) {
        const int a = int((bgrx >> shift) & 0xff), b = int((rgb >> shift) & 0xff);
        if (a - b > tol || b - a > tol) return false;
    }
    return true;
}

}  // namespace morvask::test
