#pragma once
// The kernel's table of this machine's IPv4 TCP sockets (/proc/net/tcp), for
// tests that must know what one end of a loopback connection has seen while
// its program cannot be asked (it is stopped, or it is the program under
// test): whether a listener has accepted everything that connected (its
// accept queue is empty), whether bytes wait unread in a socket, whether a
// FIN or a reset has arrived.
// Part of the morvask_test_support library (tcp_table.cpp).
#include <cstdint>
#include <optional>

namespace morvask::test {

struct TcpEntry {
    // As the kernel numbers them.
    enum State {
        established = 1, synSent, synRecv, finWait1, finWait2, timeWait, closed, closeWait, lastAck, listen, closing
    };
    int state = 0;
    // For a listener: connections waiting in its accept queue, and its
    // backlog. For a connection: bytes received and not yet read, and bytes
    // sent and not yet acknowledged.
    std::uint32_t receiveQueue = 0;
    std::uint32_t sendQueue = 0;
};

// The socket bound to localPort and connected to remotePort (0: the
// listener on localPort); absent when the kernel has no such socket (never
// made, or closed and gone, as after a reset).
std::optional<TcpEntry> tcpEntry(int localPort, int remotePort);

// The local port of a socket descriptor; 0 when it has none.
int localPortOf(int fd);

}  // namespace morvask::test
