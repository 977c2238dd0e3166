// The kernel-side filter of a listener, on real loopback connections from
// several 127.0.0.x addresses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/listener.h"
#include "net/source_filter.h"
#include "tests/support/tcp_client.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {

std::uint32_t address(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A connect from `source` started without waiting; its descriptor.
int startConnect(int port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = address(source);
    to.sin_addr.s_addr = address("127.0.0.1");
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Whether the connect completes within `limit`.
bool connectedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
}

TEST(SourceFilter, DropsNewConnectionsOfListedAddressesOnlyAndLeavesOldOnesAlone) {
    Listener l;
    ASSERT_TRUE(l.start(0));
    const int fd = l.holdDescriptor();
    ASSERT_GE(fd, 0);

    // Connected before the filter: goes on carrying bytes.
    test::TcpClient before(l.port(), "127.0.0.2");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    ASSERT_TRUE(SourceFilter::set(fd, {address("127.0.0.2"), address("127.0.0.4")}));
    const int blocked = startConnect(l.port(), "127.0.0.2");
    const int other = startConnect(l.port(), "127.0.0.3");
    EXPECT_TRUE(connectedWithin(other, 2000ms)) << "an address not listed connects";
    EXPECT_FALSE(connectedWithin(blocked, 300ms)) << "a listed address's SYN is dropped";
    ASSERT_TRUE(before.send("still here"));
    char buf[16] = {};
    pollfd a{accepted, POLLIN, 0};
    ASSERT_EQ(::poll(&a, 1, 2000), 1);
    EXPECT_EQ(::recv(accepted, buf, sizeof buf, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "still here");

    // Off again: the kernel's next SYN gets through (sent again 1 s after
    // the first).
    ASSERT_TRUE(SourceFilter::set(fd, {}));
    EXPECT_TRUE(connectedWithin(blocked, 5000ms));
    for (int x : {blocked, other, accepted}) ::close(x);
    l.releaseDescriptor();
    l.stop();
}

}  // namespace
