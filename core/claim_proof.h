#pragma once
// The proof that a relay connection comes from the machine that owns an ID:
// an Ed25519 signature, by the machine's key, over a challenge the relay drew,
// the nine-digit ID and the public key. Shared by the host (which signs) and
// the relay server (which checks). Pure functions, any thread.
//
// The lines on the wire (each ends with a line feed):
//   host  -> relay  "HOST <id> <key>"        key: 32 bytes, base64 (44 chars)
//   relay -> host   "CHALLENGE <challenge>"  challenge: 32 bytes, base64
//   host  -> relay  "SIG <signature>"        signature: 64 bytes, base64 (88 chars)
// "HOST " and the ID keep bytes 0..13 of the plain line, so front ends that
// route on bytes 5..13 route both forms alike.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvask {

using PublicKey = std::array<std::uint8_t, 32>;
using Challenge = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kChallengeVerb = "CHALLENGE ";
inline constexpr std::string_view kSignatureVerb = "SIG ";

// The bytes that are signed: a fixed label (so the signature means nothing
// anywhere else), the challenge, the ID's nine ASCII digits and the key.
std::string claimMessage(const Challenge& challenge, std::string_view id, const PublicKey& key);

// False for a key that is a point of small order (or its encoding with the
// sign bit set): signatures "by" such a key can be made without any private
// key, so it proves nothing and may claim nothing.
bool acceptableKey(const PublicKey& key);

// Also false for a key that is not acceptable.
bool verifyClaim(const PublicKey& key, const Challenge& challenge, std::string_view id, const Signature& sig);

// Standard base64 with padding. decode accepts exactly that form (no
// spaces, no missing padding) and exactly N bytes; absent otherwise.
std::string base64(const std::uint8_t* data, std::size_t n);
template <std::size_t N>
std::string base64(const std::array<std::uint8_t, N>& a) {
    return base64(a.data(), N);
}
bool base64Decode(std::string_view text, std::uint8_t* out, std::size_t n);
template <class A>
std::optional<A> base64As(std::string_view text) {
    A a{};
    if (!base64Decode(text, a.data(), a.size())) return std::nullopt;
    return a;
}

}  // namespace morvask
