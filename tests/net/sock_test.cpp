#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/stop_signal.h"
#include "tests/support/black_hole.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/tcp_table.h"
#include "tests/support/wait_until.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::loopbackPair;

namespace {
bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int intOpt(int fd, int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, opt, &v, &len);
    return v;
}
// The descriptor number the next socket() call will get.
int nextFd() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::close(fd);
    return fd;
}
}  // namespace

TEST(Sock, ReadExactZeroReadsNothing) {
    auto p = loopbackPair();
    EXPECT_TRUE(p.a->readExact(0).empty());
    EXPECT_TRUE(p.a->readExact(-4).empty());
}

TEST(Sock, ReadExactCollectsPiecesAndFailsShort) {
    auto p = loopbackPair();
    std::thread w([&] {
        for (std::uint8_t b : {1, 2, 3, 4, 5}) {
            p.b->writeAll(Bytes{b});
            std::this_thread::sleep_for(5ms);
        }
        p.b->writeAll(Bytes{6, 7, 8});
        p.b->close();
    });
    EXPECT_EQ(p.a->readExact(5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(test::faultOf([&] { p.a->readExact(5); }), ConnectionFault::closed);
    w.join();
    p.a->close();
}

TEST(Sock, ReadLineTable) {
    struct Case {
        std::string wire;
        std::string line;
    } cases[] = {
        {"GO\r\n", "GO"},
        {"\n", ""},
        {std::string(128, 'x') + "\n", std::string(128, 'x')},
        {"O\rK\r\r\n", "OK"},
        {"a\xFF" "b\n", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        auto p = loopbackPair();
        p.b->writeAll(toBytes(c.wire));
        EXPECT_EQ(p.a->readLine(), c.line);
        p.a->close();
        p.b->close();
    }
}

TEST(Sock, ReadLineOver128BytesIsBadWithoutWaitingForTheEnd) {
    auto p = loopbackPair();
    p.b->writeAll(toBytes(std::string(129, 'x')));  // no line feed; the read must not wait for one
    EXPECT_EQ(test::faultOf([&] { p.a->readLine(); }), ConnectionFault::badData);
}

TEST(Sock, ReadLineOnClosedConnectionIsEof) {
    auto p = loopbackPair();
    p.b->writeAll(toBytes("half"));
    p.b->close();
    EXPECT_EQ(test::faultOf([&] { p.a->readLine(); }), ConnectionFault::closed);
}

TEST(Sock, WriteLineSendsTextAndOneLineFeed) {
    auto p = loopbackPair();
    p.a->writeLine("HOST 123456789");
    p.a->close();
    Bytes got;
    try {
        for (;;) got.push_back(p.b->readExact(1)[0]);
    } catch (const ConnectionError&) {
    }
    EXPECT_EQ(toString(got), "HOST 123456789\n");
    EXPECT_EQ(got.size(), 15u);
}

TEST(Sock, TuningIsApplied) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    Sock::tune(fd);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    ::close(fd);
}

TEST(Sock, WriteToClosedPeerFailsWithoutSignal) {
    auto p = loopbackPair();
    p.b->close();
    const Bytes chunk(64 * 1024, 1);
    // The first sends may still succeed; within a few the reset arrives. SIGPIPE would kill the test.
    EXPECT_EQ(test::faultOf([&] {
                  for (int i = 0; i < 1000; ++i) p.a->writeAll(chunk);
              }),
              ConnectionFault::closed);
}

TEST(Sock, WriteToAPeerThatStopsReadingFailsAfterTheSendTimeout) {
    auto p = loopbackPair();
    p.a->setSendTimeout(1);
    const Bytes big(64 * 1024 * 1024, 2);  // far more than both buffers hold
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(test::faultOf([&] { p.a->writeAll(big); }), ConnectionFault::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    p.b->close();
    p.a->close();
}

TEST(Sock, SlowButSteadyReaderIsNotAStall) {
    auto p = loopbackPair();
    // The whole write takes several times the limit; the reader never
    // pauses for as long as the limit.
    p.a->setSendTimeout(1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            try {
                p.b->readExact(128 * 1024);
            } catch (const ConnectionError&) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    const Bytes data(12 * 1024 * 1024, 3);
    EXPECT_NO_THROW(p.a->writeAll(data));
    done = true;
    p.a->close();
    reader.join();
    p.b->close();
}

TEST(Sock, CloseWakesBlockedReader) {
    auto p = loopbackPair();
    std::atomic<int> result{-1};
    std::thread r([&] {
        const auto fault = test::faultOf([&] { p.a->readExact(10); });
        result = fault ? static_cast<int>(*fault) : -2;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.load(), -1);
    p.a->close();
    r.join();
    EXPECT_EQ(result.load(), static_cast<int>(ConnectionFault::closed));
}

TEST(Sock, ReadsAndWritesAfterCloseFailWithEof) {
    auto p = loopbackPair();
    p.a->close();
    EXPECT_EQ(test::faultOf([&] { p.a->readExact(1); }), ConnectionFault::closed);
    EXPECT_EQ(test::faultOf([&] { p.a->writeAll(Bytes{1}); }), ConnectionFault::closed);
    EXPECT_EQ(test::faultOf([&] { p.a->readLine(); }), ConnectionFault::closed);
    EXPECT_TRUE(p.a->isClosed());
}

TEST(Sock, CloseFromTwoThreadsReleasesTheDescriptorOnce) {
    for (int round = 0; round < 50; ++round) {
        const int fd = nextFd();
        auto p = loopbackPair();  // p.a's descriptor is the next free number or near it
        std::atomic<bool> go{false};
        std::thread t1([&] { while (!go) {} p.a->close(); });
        std::thread t2([&] { while (!go) {} p.a->close(); });
        go = true;
        t1.join();
        t2.join();
        // A socket opened now may reuse the number; a third close must leave it alone.
        const int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
        p.a->close();
        EXPECT_TRUE(fdOpen(fresh)) << "round " << round << " fd " << fd;
        ::close(fresh);
        p.b->close();
    }
}

// A writer hammering a socket while another thread closes it, and new
// connections opened at once that reuse descriptor numbers: the late writer
// must never put a byte on (or close) one of the new connections.
TEST(Sock, LateIoNeverReachesAReusedDescriptor) {
    for (int round = 0; round < 100; ++round) {
        auto victim = loopbackPair();
        std::atomic<bool> started{false};
        std::thread writer([&] {
            const Bytes chunk(512, 0xAB);
            try {
                for (int i = 0; i < 1000000; ++i) {
                    victim.a->writeAll(chunk);
                    started = true;
                }
            } catch (const ConnectionError&) {
            }
        });
        while (!started) std::this_thread::yield();
        victim.a->close();
        std::vector<test::SockPair> fresh;
        for (int i = 0; i < 4; ++i) fresh.push_back(loopbackPair());
        writer.join();
        for (auto& f : fresh) {
            f.b->writeAll(Bytes{1});  // the fresh connection still works both ways...
            EXPECT_EQ(f.a->readExact(1), Bytes{1});
            f.a->writeLine("x");
            EXPECT_EQ(f.b->readLine(), "x");  // ...and carries none of the writer's 0xAB bytes
            f.a->close();
            f.b->close();
        }
        victim.b->close();
    }
}

TEST(SockConnect, UnresolvableNameSaysSo) {
    try {
        Sock::connect("morvask-no-such-host.invalid", 7770, 2);
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotResolve("morvask-no-such-host.invalid"));
    }
}

TEST(SockConnect, RefusedConnectionNamesHostAndPort) {
    Listener l;
    ASSERT_TRUE(l.start(0));
    const int port = l.port();
    l.stop();
    try {
        Sock::connect("127.0.0.1", port, 2);
        FAIL();
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotConnect("127.0.0.1", port));
        EXPECT_EQ(e.system(), std::error_code(ECONNREFUSED, std::system_category()));
    }
}

// A listener whose accept queue is full drops further SYNs: the connect hangs
// until our own bound gives up.
TEST(SockConnect, BlackHoledAddressGivesUpAfterTheTimeout) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {  // fill the queue (backlog 0 holds one) without accepting
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto queue = test::tcpEntry(port, 0);
            return queue && queue->receiveQueue >= 1;
        },
        5s))
        << "the listener's queue did not fill";
    const auto t0 = std::chrono::steady_clock::now();
    try {
        Sock::connect("127.0.0.1", port, 2);
        ADD_FAILURE() << "connected to a full queue";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotConnect("127.0.0.1", port));
        EXPECT_EQ(e.system(), std::error_code(ETIMEDOUT, std::system_category()));
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 10s);
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
}

// A connect into a black hole, and the wait for a silent peer, end as soon
// as the stop signal they watch is raised, long before their own bounds.
TEST(SockConnect, TheStopSignalEndsAConnectAndAWaitAtOnce) {
    test::BlackHole hole;
    StopSignal stop;
    std::thread raiser([&] {
        std::this_thread::sleep_for(300ms);  // well inside the connect's 20 s
        stop.raise();
    });
    const auto t0 = std::chrono::steady_clock::now();
    try {
        Sock::connect("127.0.0.1", hole.port(), 20, &stop);
        ADD_FAILURE() << "connected to a full queue";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotConnect("127.0.0.1", hole.port()));
        EXPECT_EQ(e.system(), std::errc::operation_canceled);
    }
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the connect waited for its own bound";
    // Raised before: nothing is tried.
    EXPECT_THROW(Sock::connect("127.0.0.1", hole.port(), 20, &stop), ConnectionError);

    auto pair = test::loopbackPair();
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pair.a->waitReadable(20000, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 10s);
    EXPECT_TRUE(stop.waitFor(0ms));
}
