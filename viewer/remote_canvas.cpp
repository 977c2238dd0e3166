/*
 * Decodes JPEG rectangles into one persistent pixel buffer and passes on what changed. drawFrame
 * checks and clips a payload before taking lock_, decodes it and widens dirty_. takeChanges, under
 * the same lock, copies the whole canvas or just that rectangle and then clears the record. Since
 * the record is cleared by whichever call comes first, one canvas can keep only one Picture up to
 * date.
 */
#include "viewer/remote_canvas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/messages.h"
#include "platform/jpeg.h"

namespace morvask {
namespace {

// The bounding box of both, where an empty rectangle adds nothing. It may cover pixels that
// neither holds: {0, 0, 10, 10} and {20, 0, 5, 5} give {0, 0, 25, 10}.
RemoteCanvas::Rect unite(const RemoteCanvas::Rect& a, const RemoteCanvas::Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// The buffer comes from calloc, so it must go back through free, not delete.
void RemoteCanvas::Free::operator()(std::uint8_t* p) const { std::free(p); }

// The caller holds lock_ and has limited both sides to kMaxSide, which caps the buffer at 256 MiB.
// If the allocation fails, the old canvas stays as it was. Pending changes can be forgotten
// because resized_ makes the next takeChanges copy everything.
bool RemoteCanvas::resize(int w, int h) {
    // calloc: a large new canvas costs no time until it is drawn on.
    auto* p = static_cast<std::uint8_t*>(std::calloc(std::size_t(w) * std::size_t(h), 4));
    if (!p) return false;
    pixels_.reset(p);
    w_ = w;
    h_ = h;
    dirty_ = {};
    resized_ = true;
    return true;
}

bool RemoteCanvas::drawFrame(std::span<const std::uint8_t> payload) {
    if (payload.size() < kMinPayload) return false;
    const auto frame = decodeFrame(payload);
    if (!frame) return false;
    const FrameHeader& f = frame->header;
    if (f.W < 1 || f.W > kMaxSide || f.H < 1 || f.H > kMaxSide) return false;
    if (f.w < 1 || f.w > f.W || f.h < 1 || f.h > f.H) return false;
    const auto size = jpegSize(frame->jpeg.data(), frame->jpeg.size());
    // The decode below is given f.w × f.h as its output size, so the JPEG has to agree with the
    // frame header first.
    if (!size || size->width != f.w || size->height != f.h) return false;

    // The rectangle's part on the canvas, in 64-bit so that no x, y sum
    // can overflow.
    const std::int64_t x0 = std::max<std::int64_t>(f.x, 0), y0 = std::max<std::int64_t>(f.y, 0);
    // For x = -10 and w = 64 on a canvas 1920 wide, x0 is 0 and x1 is 54, which leaves 54 visible
    // columns.
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t(f.x) + f.w, f.W);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t(f.y) + f.h, f.H);
    if (x0 >= x1 || y0 >= y1) return false;
    const Rect visible{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    const bool whole = visible.w == f.w && visible.h == f.h;

    std::lock_guard g(lock_);
    if (!pixels_ || w_ != f.W || h_ != f.H) {
        if (!resize(f.W, f.H)) return false;
    }
    const std::size_t pitch = std::size_t(w_) * 4;
    std::uint8_t* at = pixels_.get() + std::size_t(visible.y) * pitch + std::size_t(visible.x) * 4;
    if (whole) {
        if (!jpegDecode(frame->jpeg.data(), frame->jpeg.size(), at, f.w, f.h, pitch)) return false;
    } else {
        // Only a sender that breaks the protocol gets here: decode aside,
        // then copy the part that lies on the canvas.
        std::vector<std::uint8_t> tile(std::size_t(f.w) * std::size_t(f.h) * 4);
        const std::size_t tilePitch = std::size_t(f.w) * 4;
        if (!jpegDecode(frame->jpeg.data(), frame->jpeg.size(), tile.data(), f.w, f.h, tilePitch)) return false;
        // The columns and rows of the tile cut off at the left and top: x = -10 gives dx = 10. A
        // visible part exists, so f.x lies above -kMaxSide and the subtraction cannot overflow.
        const std::size_t dx = std::size_t(visible.x - f.x), dy = std::size_t(visible.y - f.y);
        for (int row = 0; row < visible.h; ++row)
            std::memcpy(at + std::size_t(row) * pitch, tile.data() + (dy + std::size_t(row)) * tilePitch + dx * 4,
                        std::size_t(visible.w) * 4);
    }
    dirty_ = unite(dirty_, visible);
    return true;
}

bool RemoteCanvas::takeChanges(Picture& into) {
    std::lock_guard g(lock_);
    if (!pixels_) return false;
    const std::size_t pitch = std::size_t(w_) * 4;
    // The size test also catches a Picture that is still empty, whose buffer would be too small
    // for the partial copies below.
    if (resized_ || into.width != w_ || into.height != h_) {
        into.width = w_;
        into.height = h_;
        into.pixels.assign(pixels_.get(), pixels_.get() + pitch * std::size_t(h_));
        resized_ = false;
        dirty_ = {};
        return true;
    }
    if (dirty_.empty()) return false;
    const std::size_t from = std::size_t(dirty_.y) * pitch + std::size_t(dirty_.x) * 4;
    if (dirty_.w == w_) {
        // Whole rows: one copy of the band.
        std::memcpy(into.pixels.data() + from, pixels_.get() + from, std::size_t(dirty_.h) * pitch);
    } else {
        const std::size_t rowBytes = std::size_t(dirty_.w) * 4;
        for (int row = 0; row < dirty_.h; ++row)
            std::memcpy(into.pixels.data() + from + std::size_t(row) * pitch, pixels_.get() + from + std::size_t(row) * pitch,
                        rowBytes);
    }
    dirty_ = {};
    return true;
}

int RemoteCanvas::width() const {
    std::lock_guard g(lock_);
    return w_;
}

int RemoteCanvas::height() const {
    std::lock_guard g(lock_);
    return h_;
}

std::uint32_t RemoteCanvas::pixel(int x, int y) const {
    std::lock_guard g(lock_);
    if (!pixels_ || x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
    std::uint32_t v;
    // Copied rather than read through a cast pointer, which would break the aliasing rules.
    std::memcpy(&v, pixels_.get() + (std::size_t(y) * std::size_t(w_) + std::size_t(x)) * 4, 4);
    return v;
}

}  // namespace morvask
