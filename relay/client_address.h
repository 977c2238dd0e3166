#pragma once
// The address of a client as the relay names it in its log and checks it
// against the trusted proxies: IPv4 or IPv6 and a port. An IPv4 address that
// arrives as IPv4-mapped IPv6 (a dual-stack listener) is kept as IPv4, so
// that "127.0.0.1" given on the command line matches it. Plain values.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvask::relay {

struct ClientAddress {
    std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
    std::uint16_t port = 0;
    std::uint8_t family = 0;               // 4 or 6; 0: no address

    static ClientAddress v4(const std::uint8_t* addr, std::uint16_t port);
    // Keeps an IPv4-mapped address as IPv4.
    static ClientAddress v6(const std::uint8_t* addr, std::uint16_t port);

    bool valid() const { return family != 0; }
    // Same host, whatever the ports.
    bool sameHost(const ClientAddress& other) const;
    // "1.2.3.4:5" or "[::1]:5".
    std::string text() const;
    // The address alone: "1.2.3.4" or "::1"; "?" when there is none.
    std::string hostText() const;
};

// From a socket address (AF_INET or AF_INET6); absent for anything else.
std::optional<ClientAddress> addressOf(const sockaddr* sa);

// A numeric IPv4 or IPv6 address without a port ("10.0.0.5", "::1",
// "[::1]"); absent for anything else, host names included.
std::optional<ClientAddress> parseHostAddress(std::string_view text);

}  // namespace morvask::relay
