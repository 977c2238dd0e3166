// RemoteCanvas::drawFrame over frame payloads from a hostile host. The first
// input byte picks the mode:
//   even: the rest is the payload as it came off the wire;
//   odd:  the rest gives a header (remote size, rectangle with any x and y)
//         and the pixels of a valid JPEG of the rectangle's size, in which
//         one byte may then be changed, so the decoder and the clipping run
//         on real pictures too.
// Nothing may be written outside the canvas (AddressSanitizer), and a frame
// that was drawn must have made a canvas of its remote size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "platform/jpeg.h"
#include "viewer/remote_canvas.h"

using namespace morvask;

namespace {

struct In {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(u8()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }
};

// Kept across inputs, so size changes and tiles on an existing canvas run.
RemoteCanvas& shared() {
    static RemoteCanvas c;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    RemoteCanvas& canvas = shared();
    if ((data[0] & 1) == 0) {
        canvas.drawFrame({data + 1, size - 1});
        return 0;
    }
    In in{data + 1, size - 1};
    FrameHeader h;
    // Remote sizes up to 1023 keep a run fast; the limits are in the raw mode.
    h.W = 1 + (in.u8() | (in.u8() & 3) << 8);
    h.H = 1 + (in.u8() | (in.u8() & 3) << 8);
    const std::uint8_t pick = in.u8();
    h.x = (pick & 1) ? in.i32() : static_cast<std::int8_t>(in.u8()) * 8;
    h.y = (pick & 2) ? in.i32() : static_cast<std::int8_t>(in.u8()) * 8;
    h.w = 1 + in.u8() % 96;
    h.h = 1 + in.u8() % 96;
    std::vector<std::uint8_t> px(std::size_t(h.w) * std::size_t(h.h) * 4);
    for (auto& b : px) b = in.u8();
    auto jpeg = jpegData(BgrxView{px.data(), h.w, h.h, std::size_t(h.w) * 4}, 1 + in.u8() % 100);
    if (!jpeg) return 0;
    if (pick & 4) {
        const std::size_t at = (std::size_t(in.u8()) << 8 | in.u8()) % jpeg->size();
        (*jpeg)[at] ^= in.u8();
    }
    const Bytes payload = encodeFrame(h, *jpeg);
    if (canvas.drawFrame(payload) && (canvas.width() != h.W || canvas.height() != h.H)) std::abort();
    RemoteCanvas::Picture pic;
    canvas.takeChanges(pic);
    return 0;
}
