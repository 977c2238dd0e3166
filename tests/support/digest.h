/*
 * Generates seeded byte strings and hashes them to lowercase hex, so tests can compare payloads by
 * digest.
 */
#pragma once
// Reproducible test payloads and their SHA-256 digests.
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

namespace morvask::test {

inline std::string randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t v = gen();
        // Low byte first: 0x04030201 gives 01 02 03 04, and with n = 6 the second word supplies
        // only two bytes.
        for (std::size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

inline std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: 0xa7 becomes "a7".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace morvask::test
