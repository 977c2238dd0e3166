/*
 * Runs one side of a SPAKE2 exchange, from a password and two identities to a shared 32-byte key.
 * Construction copies the inputs, picks or takes the ephemeral scalar and calls start(), which
 * fixes the password scalar and the outbound message. After that finish() is const and reads the
 * same state for each peer message, so several peer answers can be tried against one message sent.
 * Both sides get the same key only if password, identities and both messages agree; a mismatch
 * shows up as different keys, not as an error here.
 */
#include "channel/spake2.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "channel/hkdf.h"
#include "core/error.h"

namespace morvask {

namespace {

using Point = std::array<std::uint8_t, 32>;

// python-spake2's arbitrary_element(b"M") and arbitrary_element(b"N"):
// hashed from public seeds, so nobody knows their discrete logarithms.
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                      0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                      0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// The static makes initialisation run once, even with concurrent first callers. sodium_init()
// returns 1 when the library was already initialised, so only a negative result counts as failure.
void sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();  // no usable random source: nothing safe can run
}

Bytes sha256(std::span<const std::uint8_t> data) {
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

bool isZero(const Spake2::Scalar& s) { return sodium_is_zero(s.data(), s.size()) != 0; }

}  // namespace

// HKDF output is 48 bytes, 16 more than the scalar, so that reducing it mod L leaves almost no
// bias.
Spake2::Scalar Spake2::passwordScalar(std::span<const std::uint8_t> password) {
    static const std::string_view info = "SPAKE2 pw";
    const Bytes wide = hkdf::derive({}, password, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()},
                                    kElementLen + 16);
    // The library reads the 48 bytes as a big-endian number; libsodium
    // reduces a 64-byte little-endian one.
    std::uint8_t le[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    // Reversal turns the big-endian number into little-endian in le[0..47]; le[48..63] stay zero,
    // so the value is unchanged by the wider buffer.
    std::reverse_copy(wide.begin(), wide.end(), le);
    Scalar w;
    crypto_core_ed25519_scalar_reduce(w.data(), le);
    sodium_memzero(le, sizeof le);
    return w;
}

const std::array<std::uint8_t, 32>& Spake2::pointM() { return kM; }
const std::array<std::uint8_t, 32>& Spake2::pointN() { return kN; }

Spake2::Spake2(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> idA,
               std::span<const std::uint8_t> idB)
    : side_(side), password_(password.begin(), password.end()), idA_(idA.begin(), idA.end()), idB_(idB.begin(), idB.end()) {
    sodiumReady();
    // A zero scalar would make x*G the identity, so it is drawn again.
    do crypto_core_ed25519_scalar_random(x_.data());
    while (isZero(x_));
    start();
}

Spake2::Spake2(Side side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> idA,
               std::span<const std::uint8_t> idB, const Scalar& ephemeral)
    : side_(side), password_(password.begin(), password.end()), idA_(idA.begin(), idA.end()), idB_(idB.begin(), idB.end()),
      x_(ephemeral) {
    sodiumReady();
    start();
}

// finish() needs both scalars and the password, so none of them can be wiped before the object
// dies.
Spake2::~Spake2() {
    sodium_memzero(x_.data(), x_.size());
    sodium_memzero(w_.data(), w_.size());
    if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
}

void Spake2::start() {
    w_ = passwordScalar(password_);
    Point xg{}, blind{};
    Point msg{};
    // Each side blinds with its own point, A with M and B with N; finish() removes the peer's
    // blinding with the other one.
    const Point& mine = side_ == Side::A ? kM : kN;
    // A zero password scalar (probability 2^-252) or ephemeral leaves the
    // point unblinded or the identity; either way the message is refused by
    // the peer and this exchange fails, which is all that can happen.
    if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), x_.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(blind.data(), w_.data(), mine.data()) != 0 ||
        crypto_core_ed25519_add(msg.data(), xg.data(), blind.data()) != 0)
        msg.fill(0);
    // The message has 33 bytes even after a failure above, so callers that join or slice messages
    // by kMessageLen stay aligned.
    outbound_.assign(1, static_cast<std::uint8_t>(side_));
    outbound_.insert(outbound_.end(), msg.begin(), msg.end());
}

// The length test comes first because the later operands read message[0] and the 32 bytes after
// it.
bool Spake2::wellFormed(std::span<const std::uint8_t> message, Side from) {
    sodiumReady();
    return message.size() == kMessageLen && message[0] == static_cast<std::uint8_t>(from) &&
           crypto_core_ed25519_is_valid_point(message.data() + 1) == 1;
}

std::optional<Bytes> Spake2::finish(std::span<const std::uint8_t> inbound) const {
    const Side other = side_ == Side::A ? Side::B : Side::A;
    if (!wellFormed(inbound, other)) return std::nullopt;
    const auto in = inbound.subspan(1);
    const auto out = std::span<const std::uint8_t>(outbound_).subspan(1);
    // The side bytes already differ here, so only the points are compared: this catches our own
    // point sent back under the other side's letter.
    if (std::equal(in.begin(), in.end(), out.begin(), out.end())) return std::nullopt;  // reflected

    const Point& theirs = side_ == Side::A ? kN : kM;
    Point unblind{}, base{}, k{};
    // The noclamp variants matter: clamping would change the scalars, and w*N would no longer
    // cancel the blinding the peer added.
    if (crypto_scalarmult_ed25519_noclamp(unblind.data(), w_.data(), theirs.data()) != 0 ||
        crypto_core_ed25519_sub(base.data(), in.data(), unblind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), x_.data(), base.data()) != 0)
        return std::nullopt;

    // A's point goes first on both sides, whichever of the two was received; otherwise the hashes
    // would differ.
    const auto& xMsg = side_ == Side::A ? out : in;
    const auto& yMsg = side_ == Side::A ? in : out;
    // Six fields of 32 bytes each, 192 in all. Hashing the password and identities first gives
    // them a fixed length, so no field can run into the next.
    Bytes transcript = sha256(password_);
    for (const Bytes& h : {sha256(idA_), sha256(idB_)}) transcript.insert(transcript.end(), h.begin(), h.end());
    transcript.insert(transcript.end(), xMsg.begin(), xMsg.end());
    transcript.insert(transcript.end(), yMsg.begin(), yMsg.end());
    transcript.insert(transcript.end(), k.begin(), k.end());
    Bytes key = sha256(transcript);
    // K and the transcript, which also holds the password hash, are wiped here; the returned key
    // is left for the caller to wipe.
    sodium_memzero(k.data(), k.size());
    sodium_memzero(transcript.data(), transcript.size());
    return key;
}

}  // namespace morvask
