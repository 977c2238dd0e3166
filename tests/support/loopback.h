#pragma once
// A connected pair of Socks over real loopback TCP.
#include <future>
#include <memory>
#include <stdexcept>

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
