/*
 * Turns socket addresses and typed text into ClientAddress values, and those back into log text.
 * addressOf() and parseHostAddress() both finish in v4() or v6(), and v6() hands a mapped address
 * on to v4(), so a host compares equal in sameHost() whichever way it came in. Address bytes stay
 * in network order, while ports are converted to host order.
 */
#include "relay/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace morvask::relay {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

ClientAddress ClientAddress::v4(const std::uint8_t* addr, std::uint16_t port) {
    ClientAddress a;
    std::copy(addr, addr + 4, a.bytes.begin());
    a.port = port;
    a.family = 4;
    return a;
}

ClientAddress ClientAddress::v6(const std::uint8_t* addr, std::uint16_t port) {
    if (std::memcmp(addr, kMappedPrefix, sizeof kMappedPrefix) == 0) return v4(addr + 12, port);
    ClientAddress a;
    std::copy(addr, addr + 16, a.bytes.begin());
    a.port = port;
    a.family = 6;
    return a;
}

bool ClientAddress::sameHost(const ClientAddress& other) const {
    // Two absent addresses do not count as the same host, so an empty record matches nothing.
    if (family == 0 || family != other.family) return false;
    const std::size_t n = family == 4 ? 4 : 16;
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), other.bytes.begin());
}

std::string ClientAddress::hostText() const {
    char host[INET6_ADDRSTRLEN] = "?";
    if (family == 4) ::inet_ntop(AF_INET, bytes.data(), host, sizeof host);
    if (family == 6) ::inet_ntop(AF_INET6, bytes.data(), host, sizeof host);
    return host;
}

std::string ClientAddress::text() const {
    if (family == 4) return hostText() + ":" + std::to_string(port);
    if (family == 6) return "[" + hostText() + "]:" + std::to_string(port);
    return "?";
}

std::optional<ClientAddress> addressOf(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        // Copied rather than read through a cast pointer, for alignment and aliasing; sa must have
        // a whole sockaddr_in behind it.
        std::memcpy(&in, sa, sizeof in);
        return ClientAddress::v4(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        return ClientAddress::v6(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

std::optional<ClientAddress> parseHostAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    // INET6_ADDRSTRLEN counts the closing NUL, so the longest text tried has 45 characters.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return ClientAddress::v4(buf, 0);
    if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return ClientAddress::v6(buf, 0);
    return std::nullopt;
}

}  // namespace morvask::relay
