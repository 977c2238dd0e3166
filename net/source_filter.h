#pragma once
// Turns away new connections from chosen IPv4 addresses in the kernel, before
// they exist: a classic BPF program on the listening socket drops the
// packets of those addresses that reach it (their SYNs, so a client waits
// for its SYN to be sent again, 1 s and 3 s later), at no cost to the
// program. Connections already accepted are not touched (each keeps the
// program it was created under, which did not drop its address).
//
// Used by one thread (the owner of the listener). set() replaces the whole
// list; at most kMaxAddresses are dropped at once.
#include <cstdint>
#include <vector>

namespace morvask {

class SourceFilter {
public:
    static constexpr std::size_t kMaxAddresses = 1024;

    // IPv4 addresses in network byte order (as in sockaddr_in); an empty
    // list removes the program. False when the kernel refused it.
    static bool set(int listenFd, const std::vector<std::uint32_t>& addresses);
};

}  // namespace morvask
