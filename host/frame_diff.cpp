/*
 * Compares two pictures of the screen and turns a rectangle of the newer one into a frame payload.
 * diffTiles reduces the differences to one bounding rectangle, frameRect widens it to the whole
 * picture where needed, and FrameCache::get cuts, encodes and wraps it through framePayload. The
 * cache's key does not name the picture, so one FrameCache must serve a single picture.
 */
#include "host/frame_diff.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/byte_codec.h"

namespace morvask {

PixelRect diffTiles(const BgrxView& cur, const BgrxView& prev, const std::vector<PixelRect>* areas) {
    const int W = cur.width, H = cur.height;
    if (W < 1 || H < 1 || prev.width != W || prev.height != H) return {};
    // Rounds up so that a partial tile at the edge counts: a width of 130 gives (130 + 63) / 64 =
    // 3 columns, the last 2 pixels wide.
    const int cols = (W + kTile - 1) / kTile, rows = (H + kTile - 1) / kTile;
    std::vector<std::uint8_t> wanted;
    if (areas) {
        wanted.assign(std::size_t(cols) * rows, 0);
        for (const auto& a : *areas) {
            const int x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
            const int x1 = std::min(a.x + a.w, W), y1 = std::min(a.y + a.h, H);
            if (x1 <= x0 || y1 <= y0) continue;
            // x1 and y1 are exclusive, hence the - 1: an area from x 64 to 128 marks column 1
            // alone. In a picture 128 wide, 128 / 64 = 2 would already index past the row.
            for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
                for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) wanted[std::size_t(ty) * cols + tx] = 1;
        }
    }
    int minX = INT_MAX, minY = INT_MAX, maxX = -1, maxY = -1;
    for (int row = 0; row < rows; ++row) {
        const int ty = row * kTile, th = std::min(kTile, H - ty);
        for (int col = 0; col < cols; ++col) {
            if (areas && !wanted[std::size_t(row) * cols + col]) continue;
            const int tx = col * kTile, tw = std::min(kTile, W - tx);
            const std::size_t bytes = std::size_t(tw) * 4;
            const std::uint8_t* c = cur.pixels + std::size_t(ty) * cur.pitch + std::size_t(tx) * 4;
            const std::uint8_t* p = prev.pixels + std::size_t(ty) * prev.pitch + std::size_t(tx) * 4;
            int r = 0;
            while (r < th && std::memcmp(c + r * cur.pitch, p + r * prev.pitch, bytes) == 0) ++r;
            if (r == th) continue;
            minX = std::min(minX, tx);
            minY = std::min(minY, ty);
            maxX = std::max(maxX, tx + tw);
            maxY = std::max(maxY, ty + th);
        }
    }
    // maxX is still -1 when no tile differed; a changed tile makes it at least 1.
    if (maxX < 1) return {};
    return {minX, minY, maxX - minX, maxY - minY};
}

PixelRect frameRect(bool needsFull, const PixelRect& changed, int width, int height) {
    if (needsFull || changed.empty()) return {0, 0, width, height};
    return changed;
}

Bytes framePayload(int width, int height, const PixelRect& r, const Bytes& jpeg) {
    return encodeFrame({width, height, r.x, r.y, r.w, r.h}, jpeg);
}

std::string FrameCache::key(const PixelRect& r, int quality) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," + std::to_string(r.h) +
           "," + std::to_string(quality);
}

std::shared_ptr<const Bytes> FrameCache::get(const BgrxView& picture, const PixelRect& r, int quality) {
    const std::string k = key(r, quality);
    if (auto it = entries_.find(k); it != entries_.end()) return it->second;
    // Must come before the cut, whose pointer arithmetic relies on a rectangle inside the picture.
    if (r.empty() || r.x < 0 || r.y < 0 || r.x + r.w > picture.width || r.y + r.h > picture.height) return nullptr;
    // The cut copies no pixels: it points into the picture and keeps its pitch, so stepping down a
    // row still lands on the same column.
    const BgrxView cut{picture.pixels + std::size_t(r.y) * picture.pitch + std::size_t(r.x) * 4, r.w, r.h,
                       picture.pitch};
    auto jpeg = jpegData(cut, quality);
    ++encodings_;
    if (!jpeg) return nullptr;
    auto payload = std::make_shared<const Bytes>(framePayload(picture.width, picture.height, r, *jpeg));
    entries_.emplace(k, payload);
    return payload;
}

}  // namespace morvask
