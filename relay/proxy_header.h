#pragma once
// The PROXY protocol header (versions 1 and 2) that a load balancer in front
// of the relay puts before the client's own bytes, naming the client it
// accepted. Pure functions over the bytes received so far; the relay peeks
// at the start of a connection, asks this parser, and takes exactly the
// header's bytes once it is complete.
//
// Accepted: version 1 "PROXY TCP4 ...", "PROXY TCP6 ..." and "PROXY UNKNOWN
// ..." lines ending in CR LF within 107 bytes; version 2 binary headers with
// the LOCAL command (the proxy's own connection, such as a health check) or
// the PROXY command over TCP/IPv4, TCP/IPv6, or an unspecified or local
// (AF_UNIX) family, with extensions (TLVs) skipped, up to kProxyHeaderMax
// bytes in all. Everything else is malformed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "relay/client_address.h"

namespace morvask::relay {

// Longest header accepted: version 2's 16 fixed bytes and room for the
// addresses and a generous set of extensions. A v1 line is at most 107.
inline constexpr std::size_t kProxyHeaderMax = 16 + 1024;
inline constexpr std::size_t kProxyV1Max = 107;

struct ProxyHeader {
    enum class Status : std::uint8_t {
        incomplete,  // the bytes so far start a valid header; wait for more
        malformed,   // these bytes can never become a valid header
        complete,
    };
    Status status = Status::incomplete;
    std::size_t length = 0;                // complete: bytes the header takes
    std::optional<ClientAddress> source;   // complete: the client it names; absent for
                                           // LOCAL, UNKNOWN and families without one
    const char* problem = nullptr;         // malformed: what is wrong, for the log
};

// bytes: what the connection has delivered so far (at most kProxyHeaderMax
// is looked at). A complete header never depends on bytes past its length.
ProxyHeader parseProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace morvask::relay
