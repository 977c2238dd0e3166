// The relay server's reading of a host's claim: the keyed first line, the
// signature line that answers the challenge, and the check of the proof;
// and the host's reading of the relay's challenge line. Any bytes, split
// into lines the way both programs do, must parse without a crash; what
// parses must be the one canonical text of its bytes (so that no two texts
// name the same key), and a forged signature must never verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/claim_proof.h"
#include "relay/request_line.h"

namespace {

using namespace morvask;

// Lines as both programs cut them: carriage returns dropped, at most
// kMaxLine bytes each (a longer one is refused before it is parsed).
std::vector<std::string> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size && out.size() <= 3; ++i) {
        if (data[i] == '\r') continue;
        if (data[i] == '\n') {
            out.emplace_back();
            continue;
        }
        if (out.back().size() < relay::kMaxLine) out.back() += static_cast<char>(data[i]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> l = lines(data, size);
    const relay::Request req = relay::parseRequest(l[0]);
    using K = relay::Request::Kind;
    if (req.kind == K::keyedHost) {
        if (l[0] != "HOST " + relay::idText(req.id) + " " + base64(req.key)) std::abort();
        const Challenge challenge{1, 2, 3};
        if (l.size() > 1) {
            if (const auto sig = relay::parseSignature(l[1])) {
                if (l[1] != std::string(kSignatureVerb) + base64(*sig)) std::abort();
                // Nobody knows a key whose signature this fixed challenge
                // was given for; bytes from the fuzzer must not prove one.
                if (verifyClaim(req.key, challenge, relay::idText(req.id), *sig)) std::abort();
            }
        }
    }
    if (req.kind == K::host || req.kind == K::view) {
        if (l[0].substr(5) != relay::idText(req.id)) std::abort();
    }
    // The host's side: the relay's answer to the keyed line.
    if (l[0].starts_with(kChallengeVerb)) {
        const std::string_view text = std::string_view(l[0]).substr(kChallengeVerb.size());
        if (const auto ch = base64As<Challenge>(text); ch && base64(*ch) != text) std::abort();
    }
    return 0;
}
