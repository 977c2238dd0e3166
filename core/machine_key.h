#pragma once
// This machine's relay key: an Ed25519 key pair made once and kept in the
// Secret Service (service "Morvask.relay", account "host", the 32-byte
// private seed in base64). It proves to the relay server that connections
// announcing this computer's ID come from this computer. The private key
// never leaves this object and the Secret Service.
//
// Threads: loadOrCreate blocks (Secret Service calls); call it off the
// user-interface thread. A loaded key is immutable and may be used from any
// number of threads at once.
#include <memory>
#include <string>

#include "core/claim_proof.h"

struct evp_pkey_st;

namespace morvask {

inline constexpr const char* kMachineKeyService = "Morvask.relay";
inline constexpr const char* kMachineKeyAccount = "host";

class MachineKey {
public:
    // The stored key, or a new one that is stored first. Absent when no
    // Secret Service answers (a key that could not be kept would claim the
    // ID for a key that is lost at the next start). A stored value that is
    // not a key is replaced.
    static std::shared_ptr<const MachineKey> loadOrCreate();
    // A fresh key that is not stored anywhere.
    static std::shared_ptr<const MachineKey> generate();

    ~MachineKey();
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;

    const PublicKey& publicKey() const { return pub_; }
    Signature sign(const std::string& message) const;
    // The signature that answers the relay's challenge for id.
    Signature proveClaim(const Challenge& challenge, const std::string& id) const {
        return sign(claimMessage(challenge, id, pub_));
    }

private:
    explicit MachineKey(evp_pkey_st* key);
    static std::shared_ptr<const MachineKey> fromSeed(const std::uint8_t* seed);

    evp_pkey_st* key_;
    PublicKey pub_{};
};

}  // namespace morvask
