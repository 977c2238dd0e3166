/*
 * Builds HKDF on SecureChannel::hmac: extract condenses the input into one 32-byte key, which
 * expand stretches by chaining HMAC blocks.
 */
#include "channel/hkdf.h"

#include "channel/secure_channel.h"

namespace morvask::hkdf {

namespace {
constexpr std::size_t kHashLen = 32;
}

Bytes extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    const Bytes zeros(kHashLen, 0);
    return SecureChannel::hmac(salt.empty() ? std::span<const std::uint8_t>(zeros) : salt, {ikm});
}

Bytes expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::size_t length) {
    // The block counter is a single byte; beyond 255 blocks it would wrap to 0.
    if (length > 255 * kHashLen) return {};
    Bytes out;
    out.reserve(length + kHashLen);
    Bytes t;
    for (std::uint8_t i = 1; out.size() < length; ++i) {
        const std::uint8_t counter[1] = {i};
        // In the first round t is empty. A 40-byte request runs two rounds, and the resize drops
        // the last 24 bytes.
        t = SecureChannel::hmac(prk, {t, info, counter});
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(length);
    return out;
}

Bytes derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
             std::span<const std::uint8_t> info, std::size_t length) {
    return expand(extract(salt, ikm), info, length);
}

}  // namespace morvask::hkdf
