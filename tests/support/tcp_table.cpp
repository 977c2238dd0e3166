/*
 * Finds one socket by scanning the kernel's text table for a pair of ports, and reads a
 * descriptor's own port, which can serve as half of that pair.
 */
#include "tests/support/tcp_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace morvask::test {

namespace {

int portOf(const std::string& address) {
    const auto colon = address.find(':');
    // The port is hexadecimal: "0100007F:1F90" gives 8080.
    return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

}  // namespace

std::optional<TcpEntry> tcpEntry(int localPort, int remotePort) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        // "sl local remote st tx_queue:rx_queue ..."
        std::istringstream f(line);
        std::string sl, local, remote, st, queues;
        f >> sl >> local >> remote >> st >> queues;
        // Addresses are not compared, so the first row with this pair of ports wins.
        if (portOf(local) != localPort || portOf(remote) != remotePort) continue;
        TcpEntry e;
        e.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
        const auto colon = queues.find(':');
        // The send queue stands before the colon: "00000010:00000200" gives sendQueue 16 and
        // receiveQueue 512.
        e.sendQueue = static_cast<std::uint32_t>(std::strtoul(queues.substr(0, colon).c_str(), nullptr, 16));
        e.receiveQueue = static_cast<std::uint32_t>(std::strtoul(queues.c_str() + colon + 1, nullptr, 16));
        return e;
    }
    return std::nullopt;
}

int localPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // A failed call or a socket that is not IPv4 also gives 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
    return ntohs(a.sin_port);
}

}  // namespace morvask::test
