#pragma once
// The lines a client sends to the relay server, without their line feed and
// with carriage returns already dropped. Pure functions.
//
// First line: "HOST " or "VIEW " followed by a machine ID of exactly nine
// ASCII digits. A host may add one space and its public key (base64 of 32
// bytes) to claim the ID: "HOST <id> <key>"; the relay then challenges it
// and expects "SIG <signature>" (core/claim_proof.h) as its second line.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/claim_proof.h"
#include "core/ids.h"

namespace morvask::relay {

// Longest line, not counting carriage returns and the line feed; the same
// bound that both programs apply when they read relay lines.
inline constexpr std::size_t kMaxLine = kMaxLineBytes;

struct Request {
    enum class Kind { host, keyedHost, view, unknownVerb, badId, badKey };
    Kind kind;
    std::uint32_t id = 0;  // the nine digits as a number; host, keyedHost and view
    PublicKey key{};       // keyedHost only
};

Request parseRequest(std::string_view line);

// The signature of a "SIG <base64>" line; absent for anything else.
std::optional<Signature> parseSignature(std::string_view line);

// The nine-digit text of an ID, leading zeros kept.
std::string idText(std::uint32_t id);

}  // namespace morvask::relay
