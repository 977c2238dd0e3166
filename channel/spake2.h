#pragma once
// SPAKE2 over the Ed25519 group, message for message and key for key the
// same as python-spake2's SPAKE2_A and SPAKE2_B with its default
// parameters, so that a peer built on that library agrees with us:
//   w  = HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) as a
//        big-endian number, mod the group order L
//   A: X* = x*G + w*M, sends "A" | X*     B: Y* = y*G + w*N, sends "B" | Y*
//   A: K = x*(Y* - w*N)                   B: K = y*(X* - w*M)
//   key = SHA256(SHA256(password) | SHA256(idA) | SHA256(idB) | X* | Y* | K)
// M and N are the points the library derives from the seeds "M" and "N".
//
// A received message is refused (absent result) when its side byte is not
// the other side's, when its point is not a canonical encoding of a point of
// the prime-order subgroup (the identity and small-order points included),
// when it is our own message reflected, or when K comes out as the identity.
//
// One object is one side of one exchange; finish() may be called for several
// peer messages (the host answers two candidate passwords with one viewer
// message). Not thread-safe; the ephemeral scalar is wiped on destruction.
#include <array>
#include <optional>
#include <span>

#include "core/bytes.h"

namespace morvask {

class Spake2 {
public:
    enum class Side : std::uint8_t { A = 'A', B = 'B' };
    static constexpr std::size_t kElementLen = 32;
    static constexpr std::size_t kMessageLen = 1 + kElementLen;  // side byte + point
    static constexpr std::size_t kKeyLen = 32;
    using Scalar = std::array<std::uint8_t, 32>;  // little-endian, reduced mod L

    // A fresh random ephemeral scalar.
    Spake2(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> idA,
           std::span<const std::uint8_t> idB);
    // A given ephemeral scalar (known-answer tests only: a live exchange must
    // never reuse one).
    Spake2(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> idA,
           std::span<const std::uint8_t> idB, const Scalar& ephemeral);
    ~Spake2();
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;

    // Our message: side byte and blinded point. Computed at construction.
    const Bytes& message() const { return outbound_; }
    // The shared key for one message of the other side; absent when the
    // message is refused (see above).
    std::optional<Bytes> finish(std::span<const std::uint8_t> inbound) const;

    // Whether `message` is a well-formed message of `from` (side byte and a
    // valid subgroup point), without any secret: a cheap first check.
    static bool wellFormed(std::span<const std::uint8_t> message, Side from);
    static Scalar passwordScalar(std::span<const std::uint8_t> password);
    static const std::array<std::uint8_t, 32>& pointM();
    static const std::array<std::uint8_t, 32>& pointN();

private:
    void start();

    Side side_;
    Bytes password_;
    Bytes idA_, idB_;
    Scalar w_{};
    Scalar x_{};
    Bytes outbound_;
};

}  // namespace morvask
