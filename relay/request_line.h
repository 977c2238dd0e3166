#pragma once
// The first line a client sends to the relay server, without its line feed
// and with carriage returns already dropped: "HOST " or "VIEW " followed by a
// machine ID of exactly nine ASCII digits, nothing else. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>

namespace morvask::relay {

// Longest first line, not counting carriage returns and the line feed; the
// same bound that both programs apply when they read relay lines.
inline constexpr std::size_t kMaxLine = 128;

struct Request {
    enum class Kind { host, view, unknownVerb, badId };
    Kind kind;
    std::uint32_t id = 0;  // the nine digits as a number; only for host and view
};

Request parseRequest(std::string_view line);

// The nine-digit text of an ID, leading zeros kept.
std::string idText(std::uint32_t id);

}  // namespace morvask::relay
