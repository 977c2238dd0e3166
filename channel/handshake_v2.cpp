/*
 * Computes the handshake values that need no socket: the mark in a host's nonce, the viewer's
 * upgrade marker, the transcript hash and the keys. Mark and marker are HMACs keyed with fixed
 * public labels, so either end can recompute them from the hello alone. Both ends must pass
 * identical transcript bytes to schedule, or their confirmations and record keys differ.
 */
#include "channel/handshake_v2.h"

#include <openssl/sha.h>

#include "channel/hkdf.h"
#include "channel/secure_channel.h"

namespace morvask::v2 {

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bytes announceTag(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> head) {
    Bytes tag = SecureChannel::hmac(bytesOf("Morvask SPAKE2 announce"), {salt, head});
    tag.resize(kAnnounceLen);
    return tag;
}

}  // namespace

Bytes announcingNonce(std::span<const std::uint8_t> salt) {
    Bytes nonce = SecureChannel::random(kNonceLen - kAnnounceLen);
    const Bytes tag = announceTag(salt, nonce);
    nonce.insert(nonce.end(), tag.begin(), tag.end());
    return nonce;
}

bool announces(std::span<const std::uint8_t> hello) {
    // The subspans below are undefined on a shorter buffer. Past this check, salt is bytes 4 to 19
    // and nonce bytes 20 to 35.
    if (hello.size() != kHelloLen) return false;
    const auto salt = hello.subspan(4, kSaltLen);
    const auto nonce = hello.subspan(4 + kSaltLen, kNonceLen);
    // Public values: an ordinary comparison serves.
    const Bytes tag = announceTag(salt, nonce.first(kNonceLen - kAnnounceLen));
    return std::equal(tag.begin(), tag.end(), nonce.begin() + (kNonceLen - kAnnounceLen));
}

Bytes marker(std::span<const std::uint8_t> hello) {
    return SecureChannel::hmac(bytesOf("Morvask SPAKE2 upgrade"), {hello});
}

Bytes transcriptHash(std::span<const std::uint8_t> hello, std::span<const std::uint8_t> mark,
                     std::span<const std::uint8_t> viewerMsg, std::span<const std::uint8_t> hostMsgs) {
    Bytes all;
    // No lengths are hashed between the parts, so their order and fixed sizes alone mark the
    // boundaries.
    for (auto part : {hello, mark, viewerMsg, hostMsgs}) all.insert(all.end(), part.begin(), part.end());
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256(all.data(), all.size(), out.data());
    return out;
}

Keys schedule(std::span<const std::uint8_t> spakeKey, std::span<const std::uint8_t> transcript) {
    // The transcript serves as the salt, so a change in any message changes all four outputs.
    const Bytes prk = hkdf::extract(transcript, spakeKey);
    Keys k;
    const Bytes kcV = hkdf::expand(prk, bytesOf("Morvask v2 viewer confirmation"), 32);
    const Bytes kcH = hkdf::expand(prk, bytesOf("Morvask v2 host confirmation"), 32);
    k.confirmViewer = SecureChannel::hmac(kcV, {transcript});
    k.confirmHost = SecureChannel::hmac(kcH, {transcript});
    // Separate labels give each direction its own 64 bytes, so neither side's records verify as
    // the other's.
    k.hostToViewer = hkdf::expand(prk, bytesOf("Morvask v2 records host to viewer"), 64);
    k.viewerToHost = hkdf::expand(prk, bytesOf("Morvask v2 records viewer to host"), 64);
    return k;
}

Bytes passwordInput(const std::string& password, std::span<const std::uint8_t> salt) {
    return SecureChannel::pbkdf2(password, salt, SecureChannel::kIterations, 64);
}

}  // namespace morvask::v2
