/*
 * Repairs arbitrary bytes into well-formed UTF-8 and masks control characters in text meant for
 * display. visibleText passes its input through validUtf8 first, which steps over the bytes with
 * validSequence, so the decoding after it can take each length from the lead byte without bounds
 * checks. No state is kept between calls.
 */
#include "core/utf8.h"

namespace morvask {

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at p (Unicode table 3-7), or 0.
std::size_t validSequence(const std::uint8_t* p, std::size_t left) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return 1;
    // The bound is tested before the read, so a sequence cut off by the end of the input counts as
    // invalid.
    auto cont = [&](std::size_t i, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return i < left && p[i] >= lo && p[i] <= hi;
    };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    // The narrowed second byte refuses overlong forms: E0 80 80 would otherwise decode to U+0000.
    // F0 is narrowed for the same reason, ED to keep out surrogates, and F4 to stop at U+10FFFF.
    if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}
}  // namespace

std::string validUtf8(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t n = validSequence(data + i, size - i);
        if (n) {
            out.append(reinterpret_cast<const char*>(data + i), n);
            i += n;
        } else {
            out += kReplacement;
            // Stepping past the bad byte guarantees progress: E2 82 41 skips E2 and 82, then keeps
            // 41.
            ++i;
            // A broken multi-byte sequence is one replacement, not one per byte.
            while (i < size && (data[i] & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string visibleText(std::string_view text, std::string_view replacement) {
    const std::string valid = validUtf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto b = static_cast<std::uint8_t>(valid[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E, which isControl
        // matches.
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<std::uint8_t>(valid[i + k]) & 0x3F);
        if (isControl(c))
            out += replacement;
        else
            out.append(valid, i, n);
        i += n;
    }
    return out;
}

}  // namespace morvask
