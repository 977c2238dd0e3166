#pragma once
// HKDF with HMAC-SHA-256 (RFC 5869): extract a pseudo-random key from input
// keying material, then expand it into as many bytes as needed, bound to a
// label. Stateless; any thread.
#include <span>

#include "core/bytes.h"

namespace morvask::hkdf {

// PRK = HMAC-SHA-256(salt, ikm); an empty salt stands for 32 zero bytes.
Bytes extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// The first `length` bytes of T(1) | T(2) | ..., T(i) = HMAC(prk, T(i-1) |
// info | i). At most 255 * 32 bytes; more gives an empty result.
Bytes expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info, std::size_t length);
// extract then expand.
Bytes derive(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
             std::span<const std::uint8_t> info, std::size_t length);

}  // namespace morvask::hkdf
