#pragma once
// A connected pair of Socks over real loopback TCP; a free port; a raw
// connection to 127.0.0.1 for tools that drive the descriptor themselves.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>

#include "core/error.h"
#include "net/listener.h"
#include "net/sock.h"

namespace morvask::test {

struct SockPair {
    std::shared_ptr<Sock> a;  // the connecting side
    std::shared_ptr<Sock> b;  // the accepted side
};

// A TCP port that was free a moment ago (for programs that must be told a
// port before they listen).
inline int freePort() {
    Listener l;
    l.start(0);
    const int p = l.port();
    l.stop();
    return p;
}

// A TCP connection to 127.0.0.1:port, tuned as the program tunes its own,
// with a receive buffer of `receiveBuffer` bytes when it is not 0 (set
// before connecting, so that the window is agreed small). The descriptor,
// or -1 when the connection cannot be made.
// Whether something accepts connections on 127.0.0.1:port now.
inline bool portAccepts(int port) {
    try {
        Sock::connect("127.0.0.1", port, 2)->close();
        return true;
    } catch (const ConnectionError&) {
        return false;
    }
}

inline int connectLoopback(int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    Sock::tune(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local port of a connected TCP socket (the peer sees it as ours).
inline int localPortOf(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return ntohs(local.sin_port);
}

inline SockPair loopbackPair() {
    Listener l;
    if (!l.start(0)) throw std::runtime_error("cannot listen on loopback");
    auto accepted = std::async(std::launch::async, [&] { return l.accept(); });
    auto a = Sock::connect("127.0.0.1", l.port(), 5);
    auto b = accepted.get();
    l.stop();
    if (!b) throw std::runtime_error("accept failed");
    return {a, b->sock};
}

}  // namespace morvask::test
