/*
 * Checks over real loopback sockets that a listener holds its port only while started, and that
 * stopping it ends accepts, whether blocked or still to come. Each test starts on port 0, so the
 * system picks a free port and port() tells the number. Blocking accepts run in std::async,
 * leaving the test thread free to connect or stop meanwhile.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/listener.h"

using namespace morvask;
using namespace std::chrono_literals;

TEST(Listener, TakenPortFailsAndIsFreeRightAfterStop) {
    Listener first;
    ASSERT_TRUE(first.start(0));
    const int port = first.port();
    Listener second;
    EXPECT_FALSE(second.start(port));
    first.stop();
    Listener third;
    EXPECT_TRUE(third.start(port));
    third.stop();
}

TEST(Listener, AcceptReturnsPeerAddressAndTunedSock) {
    Listener l;
    ASSERT_TRUE(l.start(0));
    auto acc = std::async(std::launch::async, [&] { return l.accept(); });
    auto c = Sock::connect("127.0.0.1", l.port(), 2);
    auto got = acc.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->address, "127.0.0.1");
    c->writeLine("merhaba");
    EXPECT_EQ(got->sock->readLine(), "merhaba");
    c->close();
    got->sock->close();
    l.stop();
}

TEST(Listener, StopWakesBlockedAccept) {
    Listener l;
    ASSERT_TRUE(l.start(0));
    auto acc = std::async(std::launch::async, [&] { return l.accept(); });
    // Still unfinished after 100 ms, so the stop below should meet an accept that is already
    // waiting.
    EXPECT_EQ(acc.wait_for(100ms), std::future_status::timeout);
    l.stop();
    ASSERT_EQ(acc.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(acc.get().has_value());
}

TEST(Listener, AcceptAfterStopIsAbsentAtOnce) {
    Listener l;
    ASSERT_TRUE(l.start(0));
    l.stop();
    l.stop();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(l.accept().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    Listener never;
    EXPECT_FALSE(never.accept().has_value());
    never.stop();
}
