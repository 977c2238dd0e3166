/*
 * Holds an Ed25519 key pair that is built from a 32-byte seed and signs messages. The seed is
 * either fresh random bytes or comes from the keychain, where it is kept as base64 text, and each
 * way ends in fromSeed. Seed buffers here are wiped once the key object has its own copy.
 */
#include "core/machine_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "core/keychain.h"

namespace morvask {

namespace {

using Seed = std::array<std::uint8_t, 32>;

// Being a destructor, the wipe runs on every return path, early failures included.
struct Wiped {
    Seed seed{};
    ~Wiped() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

}  // namespace

// Takes ownership of the key, which the destructor frees. The public half is read once here and
// kept.
MachineKey::MachineKey(evp_pkey_st* key) : key_(key) {
    std::size_t len = pub_.size();
    EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len);
}

MachineKey::~MachineKey() { EVP_PKEY_free(key_); }

std::shared_ptr<const MachineKey> MachineKey::fromSeed(const std::uint8_t* seed) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32);
    if (!k) return nullptr;
    return std::shared_ptr<const MachineKey>(new MachineKey(k));
}

std::shared_ptr<const MachineKey> MachineKey::generate() {
    Wiped w;
    if (RAND_bytes(w.seed.data(), static_cast<int>(w.seed.size())) != 1) return nullptr;
    return fromSeed(w.seed.data());
}

// Gives null when no random bytes can be had or the new seed cannot be stored.
std::shared_ptr<const MachineKey> MachineKey::loadOrCreate() {
    Wiped w;
    if (auto stored = Keychain::get(kMachineKeyService, kMachineKeyAccount)) {
        // Text that does not decode to exactly 32 bytes counts as no key, and a new one replaces
        // it below.
        const bool ok = base64Decode(*stored, w.seed.data(), w.seed.size());
        OPENSSL_cleanse(stored->data(), stored->size());
        if (ok) return fromSeed(w.seed.data());
    }
    if (RAND_bytes(w.seed.data(), static_cast<int>(w.seed.size())) != 1) return nullptr;
    std::string text = base64(w.seed);
    const bool kept = Keychain::set(text, kMachineKeyService, kMachineKeyAccount);
    OPENSSL_cleanse(text.data(), text.size());
    // An unstored key would be lost at exit and the next start would make a different one, so none
    // is returned.
    if (!kept) return nullptr;
    return fromSeed(w.seed.data());
}

Signature MachineKey::sign(const std::string& message) const {
    Signature sig{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sig.size();
    // The digest argument stays null because Ed25519 does its own hashing and signs the message in
    // one call.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1)
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
}

}  // namespace morvask
