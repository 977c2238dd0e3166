// ByteReader over arbitrary payloads: the first byte of every step picks the
// read. Reads never run past the end, a failed read never moves past it, and
// a string read back re-encodes to a string that reads back the same.
#include <cstdlib>

#include "core/byte_codec.h"

using namespace morvask;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t ops = data[0];
    ByteReader r(data + 1, size - 1);
    const std::size_t total = size - 1;
    for (int step = 0; step < 64 && r.remaining() > 0; ++step) {
        const std::int64_t before = r.position();
        switch ((ops >> (step % 4 * 2)) & 3) {
            case 0: (void)r.u8(); break;
            case 1: (void)r.i32(); break;
            case 2: (void)r.i64(); break;
            case 3:
                if (auto s = r.string()) {
                    ByteWriter w;
                    w.string(*s);
                    ByteReader again(w.data);
                    if (again.string() != s || again.remaining() != 0) std::abort();
                }
                break;
        }
        if (r.position() < before || static_cast<std::size_t>(r.position()) > total) std::abort();
        if (r.remaining() != total - static_cast<std::size_t>(r.position())) std::abort();
    }
    const Bytes rest = r.rest();
    if (r.remaining() != 0 || rest.size() > total) std::abort();
    return 0;
}
