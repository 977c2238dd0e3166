#pragma once
// A host's claim of its ID at the relay, byte by byte over a raw TcpClient,
// so that tests can also send the wrong proofs that the real slots never do.
#include <chrono>
#include <optional>
#include <string>

#include "core/claim_proof.h"
#include "core/machine_key.h"
#include "tests/support/tcp_client.h"

namespace morvask::test {

inline std::string keyedHostLine(const std::string& id, const PublicKey& key) {
    return "HOST " + id + " " + base64(key) + "\n";
}

inline std::string signatureLine(const Signature& sig) { return std::string(kSignatureVerb) + base64(sig) + "\n"; }

// The challenge line read from c; absent when the relay sent anything else.
inline std::optional<Challenge> readChallenge(TcpClient& c, std::string* line = nullptr) {
    const auto l = c.readLine();
    if (line) *line = l.value_or("");
    if (!l || !l->starts_with(kChallengeVerb) || l->back() != '\n') return std::nullopt;
    return base64As<Challenge>(std::string_view(*l).substr(kChallengeVerb.size(), l->size() - kChallengeVerb.size() - 1));
}

// Announces id with key and answers the challenge correctly. True when the
// relay challenged; the connection is then parked unless it refuses (which
// the caller reads).
inline bool claimId(TcpClient& c, const std::string& id, const MachineKey& key) {
    if (!c.send(keyedHostLine(id, key.publicKey()))) return false;
    const auto ch = readChallenge(c);
    if (!ch) return false;
    return c.send(signatureLine(key.proveClaim(*ch, id)));
}

}  // namespace morvask::test
