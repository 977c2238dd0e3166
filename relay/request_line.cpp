/*
 * Turns a client's lines into typed values and an ID back into text; the verb is settled first,
 * then the ID, then the key, so the first fault decides the reported kind.
 */
#include "relay/request_line.h"

namespace morvask::relay {

Request parseRequest(std::string_view line) {
    Request::Kind kind;
    if (line.starts_with("HOST "))
        kind = Request::Kind::host;
    else if (line.starts_with("VIEW "))
        kind = Request::Kind::view;
    else
        return {Request::Kind::unknownVerb};
    std::string_view digits = line.substr(5);
    std::string_view keyText;
    bool keyed = false;
    // Only HOST may carry a key: "VIEW 123456789 x" keeps its whole tail in digits and fails the
    // length check as badId.
    if (kind == Request::Kind::host && digits.size() > 9 && digits[9] == ' ') {
        keyText = digits.substr(10);
        digits = digits.substr(0, 9);
        keyed = true;
    }
    if (digits.size() != 9) return {Request::Kind::badId};
    std::uint32_t id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {Request::Kind::badId};
        // Nine digits reach at most 999999999, so the sum cannot overflow 32 bits.
        id = id * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!keyed) return {kind, id};
    const auto key = base64As<PublicKey>(keyText);
    if (!key || !acceptableKey(*key)) return {Request::Kind::badKey, id};
    return {Request::Kind::keyedHost, id, *key};
}

std::optional<Signature> parseSignature(std::string_view line) {
    if (!line.starts_with(kSignatureVerb)) return std::nullopt;
    return base64As<Signature>(line.substr(kSignatureVerb.size()));
}

std::string idText(std::uint32_t id) {
    std::string s(9, '0');
    // Fills from the right and stops when id runs out: 42 gives "000000042".
    for (int i = 8; i >= 0 && id > 0; --i, id /= 10) s[static_cast<std::size_t>(i)] = static_cast<char>('0' + id % 10);
    return s;
}

}  // namespace morvask::relay
