#pragma once
// Machine IDs and host:port texts. Pure functions; none reports errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvask {

inline constexpr int kPort = 7770;       // direct listener
inline constexpr int kRelayPort = 7771;  // relay server, when its address names no port
// The relay server's address when neither the setting nor MORVASK_RELAY names one.
inline constexpr const char* kRelayDefault = "127.0.0.1:7771";
// Digits of the one-time password.
inline constexpr int kPasswordLength = 6;
// TCP keep-alive of every connection: first probe after this many idle
// seconds, then one every kKeepAliveInterval seconds, given up after
// kKeepAliveCount unanswered probes.
inline constexpr int kKeepAliveIdle = 30;
inline constexpr int kKeepAliveInterval = 10;
inline constexpr int kKeepAliveCount = 3;
// Longest text line of the relay's plain-text exchange, line feed excluded.
inline constexpr std::size_t kMaxLineBytes = 128;

// The digits of text in groups of three from the left: "123456789" -> "123 456 789".
std::string formatId(std::string_view text);
// Non-empty and made only of ASCII digits and U+0020 spaces.
bool isIdLike(std::string_view text);
// formatId(text) when text is ID-like, else text unchanged.
std::string showId(std::string_view text);

struct HostPort {
    std::string host;
    std::int64_t port;
    bool operator==(const HostPort&) const = default;
};
// "host:port" split at its only colon; anything else keeps the whole trimmed
// text as host with defaultPort. The port's range is not checked here.
HostPort splitHostPort(std::string_view text, std::int64_t defaultPort);

}  // namespace morvask
