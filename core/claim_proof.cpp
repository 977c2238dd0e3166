/*
 * Checks that a claim to an id was signed with the Ed25519 key presented for it, and converts
 * fixed-size binary values to and from base64 text. verifyClaim() first screens the key with
 * acceptableKey(), then rebuilds the signed bytes with claimMessage() and hands them to OpenSSL.
 * The signer must build exactly the same bytes, so any change to that layout makes existing
 * signers fail. The base64 pair is strict: the decoder is told the expected byte count and accepts
 * one spelling for each value.
 */
#include "core/claim_proof.h"

#include <openssl/evp.h>

#include <memory>

namespace morvask {

namespace {

// Part of the signed bytes: it keeps a signature made for another purpose with the same key from
// counting as a claim.
constexpr std::string_view kLabel = "morvask relay id claim v1";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for anything outside the alphabet, '=' included, so padding in the wrong place is
// refused by the decoder.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The encodings of the points of order 1, 2, 4 and 8, and the
// non-canonical ones of 0 and 1 (y = p, p + 1); compared without the
// sign bit of the last byte.
constexpr std::uint8_t kSmallOrder[][32] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

}  // namespace

// With a small-order key, a signature can be made to verify without any secret key, so such a
// signature would prove nothing about who holds the id.
bool acceptableKey(const PublicKey& key) {
    for (const auto& bad : kSmallOrder) {
        // The mask drops the sign bit, so one table entry covers both signs of x. The differences
        // are ORed together, and diff is zero only if all 32 bytes match.
        std::uint8_t diff = static_cast<std::uint8_t>((key[31] & 0x7f) ^ bad[31]);
        for (std::size_t i = 0; i < 31; ++i) diff |= static_cast<std::uint8_t>(key[i] ^ bad[i]);
        if (diff == 0) return false;
    }
    return true;
}

// Layout: label, a zero byte, challenge, id, key. The challenge ties the signature to one request,
// and the id and key stop it from being reused for another id or key.
std::string claimMessage(const Challenge& challenge, std::string_view id, const PublicKey& key) {
    std::string m(kLabel);
    m += '\0';
    m.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
    m.append(id);
    m.append(reinterpret_cast<const char*>(key.data()), key.size());
    return m;
}

// Any failure, in OpenSSL's setup as well as in the signature, comes out as false. The smart
// pointers free the key and context on each return path.
bool verifyClaim(const PublicKey& key, const Challenge& challenge, std::string_view id, const Signature& sig) {
    if (!acceptableKey(key)) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; for the same reason the
    // message is verified in one call, not in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    const std::string m = claimMessage(challenge, id, key);
    // Compared with 1 because OpenSSL reports a bad signature as 0 and other errors may be
    // negative; a plain truth test would accept the latter.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(m.data()),
                            m.size()) == 1;
}

// Three bytes make four characters, the last group padded with '='. The single byte 41 gives v =
// 410000, sextets 16 and 16, so "QQ==". Empty input gives an empty string.
std::string base64(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        const std::uint32_t b0 = data[i];
        const std::uint32_t b1 = i + 1 < n ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < n ? data[i + 2] : 0;
        const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// Decodes exactly n bytes into out, which must have room for them. On false, out may already hold
// part of the result and must not be used.
bool base64Decode(std::string_view text, std::uint8_t* out, std::size_t n) {
    if (text.size() != (n + 2) / 3 * 4) return false;
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding only where the length puts it.
            const bool padPlace = i + k >= text.size() - ((3 - n % 3) % 3);
            // For n = 32 the text has 44 characters and (3 - 2) % 3 = 1, so only index 43 is
            // padding; for n = 64 it is 86 and 87 of 88. The shift keeps v aligned to 24 bits.
            if (padPlace) {
                if (c != '=') return false;
                v <<= 6;
                continue;
            }
            const int s = sextet(c);
            if (s < 0) return false;
            v = (v << 6) | static_cast<std::uint32_t>(s);
        }
        const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                       static_cast<std::uint8_t>(v)};
        // The o < n test drops the bytes that exist only because of padding.
        for (std::size_t k = 0; k < 3 && o < n; ++k) out[o++] = bytes[k];
        // Bits under the padding must be zero: one text per byte string.
        if (o == n && i + 4 == text.size()) {
            const std::size_t used = n % 3;
            // "QQ==" gives v = 410000 and passes; "QR==" gives 411000, which would decode to the
            // same byte 41, and is refused.
            if (used == 1 && (v & 0xFFFF) != 0) return false;
            if (used == 2 && (v & 0xFF) != 0) return false;
        }
    }
    return true;
}

}  // namespace morvask
