#pragma once
// The second version of the password handshake: SPAKE2, key confirmation
// both ways and one pair of record keys per direction. It is negotiated
// inside the first version's messages, so that a peer that only knows the
// first version cannot tell:
//
//   host -> viewer  "VUR1" | salt(16) | nonce(16)
//                   nonce = random(8) | announce(8): a v2 host marks the
//                   nonce, which a first-version viewer only hashes
//   viewer -> host  marker(32) | "A" X*(32)        in place of the proof
//   host -> viewer  "B" Y0*(32) | "B" Y1*(32)      one per candidate password
//   viewer -> host  confirmV0(32) | confirmV1(32)
//   host -> viewer  confirmH(32)                   only on a match
//
// The SPAKE2 password is PBKDF2-HMAC-SHA1(password, salt, 20000, 64), the
// same derivation as the first version, so a guess still costs the host one
// derivation. The host always answers two candidates (the one-time password
// and the unattended one; a random stand-in when one is absent), so the
// wire does not say whether unattended access is on. A viewer does not know
// which candidate its password is, so it confirms both; the host takes the
// first that matches, as in the first version.
//
// Keys: T = SHA256(hello | marker | "A"X* | "B"Y0* | "B"Y1*); for candidate
// i, PRK = HKDF-Extract(T, SPAKE2 key i); the confirmations are
// HMAC(HKDF-Expand(PRK, label, 32), T); the record keys are
// HKDF-Expand(PRK, direction label, 64) = encKey(32) | macKey(32).
//
// What it gives: a recorded or relayed exchange allows one online guess
// (tested against both candidates, like the first version) and no offline
// test, and every session's keys come from fresh ephemeral secrets. Someone
// who poses as a host can test two guesses per viewer connection (one per
// answer it sends), where the first version handed such a host an offline
// test of every guess.
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace morvask::v2 {

constexpr std::size_t kHelloLen = 36;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kNonceLen = 16;
constexpr std::size_t kAnnounceLen = 8;
constexpr std::size_t kMarkerLen = 32;
constexpr std::size_t kConfirmLen = 32;
constexpr int kCandidates = 2;
// SPAKE2 identities of the two roles: the viewer is side A, the host side B.
constexpr std::string_view kIdViewer = "Morvask viewer";
constexpr std::string_view kIdHost = "Morvask host";

// The nonce of a v2 host's hello: 8 random bytes, then their announcement.
Bytes announcingNonce(std::span<const std::uint8_t> salt);
// Whether a hello (36 bytes) carries the v2 announcement.
bool announces(std::span<const std::uint8_t> hello);
// The upgrade marker a v2 viewer sends for this hello in place of its proof.
Bytes marker(std::span<const std::uint8_t> hello);

// Everything one candidate's exchange yields.
struct Keys {
    Bytes confirmViewer;  // 32, sent by the viewer
    Bytes confirmHost;    // 32, sent by the host
    Bytes hostToViewer;   // 64: encKey | macKey of the host's records
    Bytes viewerToHost;   // 64: encKey | macKey of the viewer's records
};
Bytes transcriptHash(std::span<const std::uint8_t> hello, std::span<const std::uint8_t> marker,
                     std::span<const std::uint8_t> viewerMsg, std::span<const std::uint8_t> hostMsgs);
Keys schedule(std::span<const std::uint8_t> spakeKey, std::span<const std::uint8_t> transcript);

// The SPAKE2 password of a text password: the first version's PBKDF2 output.
Bytes passwordInput(const std::string& password, std::span<const std::uint8_t> salt);

}  // namespace morvask::v2
