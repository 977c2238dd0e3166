/*
 * Exercises a gate that bounds unfinished handshakes, using real loopback pairs, and the text that
 * lists the local IPv4 addresses. In each pair the gate is given end b while the test watches or
 * writes from end a. The object returned by enter() keeps a connection pending, open to eviction
 * or the deadline, until it leaves or is destroyed. closeLater() puts a connection in a separate
 * held set with its own bound and due times.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/intake_gate.h"
#include "host/local_ips.h"
#include "tests/support/loopback.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {
// Whether the far end sees the connection closed within the limit.
bool closedWithin(const std::shared_ptr<Sock>& far, std::chrono::milliseconds limit) {
    // The timeout is set in whole seconds, so the limit is rounded up; a plain cast would turn 300
    // ms into 0.
    far->setRecvTimeout(static_cast<int>(std::chrono::ceil<std::chrono::seconds>(limit).count()));
    try {
        far->readExact(1);
        return false;
    } catch (const ConnectionError&) {
        return true;
    }
}
}  // namespace

TEST(IntakeGate, NewArrivalBeyondTheBoundClosesTheOldestPending) {
    IntakeGate gate(2, 30s);
    auto p1 = test::loopbackPair(), p2 = test::loopbackPair(), p3 = test::loopbackPair();
    auto t1 = gate.enter(p1.b);
    auto t2 = gate.enter(p2.b);
    EXPECT_FALSE(p1.b->isClosed());
    auto t3 = gate.enter(p3.b);
    EXPECT_TRUE(p1.b->isClosed());
    EXPECT_FALSE(p2.b->isClosed());
    EXPECT_FALSE(p3.b->isClosed());
    EXPECT_EQ(gate.pending(), 2u);
    EXPECT_EQ(gate.evicted(), 1u);
    t2.leave();  // finished its handshake: no longer a candidate
    auto p4 = test::loopbackPair();
    // With t2 gone only p3 is pending, so p4 fits within the bound of 2 and nothing is evicted.
    auto t4 = gate.enter(p4.b);
    EXPECT_FALSE(p2.b->isClosed());
    EXPECT_FALSE(p3.b->isClosed());
    for (auto* p : {&p1, &p2, &p3, &p4}) p->a->close(), p->b->close();
}

TEST(IntakeGate, TheWholeHandshakeHasOneDeadline) {
    IntakeGate gate(8, 600ms);
    auto p = test::loopbackPair();
    auto t = gate.enter(p.b);
    // Trickling bytes does not extend it.
    for (int i = 0; i < 3; ++i) {
        p.a->writeAll(Bytes{1});
        std::this_thread::sleep_for(100ms);
    }
    // The bytes took about 300 of the 600 ms. The deadline runs from enter(), so it still falls
    // due although the last byte was recent.
    EXPECT_TRUE(closedWithin(p.a, 3s));
    EXPECT_TRUE(p.b->isClosed());
    EXPECT_EQ(gate.pending(), 0u);
}

TEST(IntakeGate, LeavingInTimeKeepsTheConnection) {
    IntakeGate gate(8, 300ms);
    auto p = test::loopbackPair();
    {
        auto t = gate.enter(p.b);
    }
    // Twice the limit, so a deadline that outlived its ticket would have fired by now.
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(p.b->isClosed());
    p.a->close();
    p.b->close();
}

TEST(IntakeGate, CloseLaterClosesAfterTheDelayAndNotBefore) {
    IntakeGate gate(8, 30s);
    auto p = test::loopbackPair();
    const auto t0 = std::chrono::steady_clock::now();
    gate.closeLater(p.b, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(p.b->isClosed());
    EXPECT_TRUE(closedWithin(p.a, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

TEST(IntakeGate, HeldConnectionsBeyondTheBoundCloseTheOneDueSoonest) {
    IntakeGate gate(8, 30s, 3);
    std::vector<test::SockPair> pairs;
    for (int i = 0; i < 5; ++i) pairs.push_back(test::loopbackPair());
    // Due in 10, 20, 30, 40 and 50 seconds.
    for (int i = 0; i < 5; ++i) gate.closeLater(pairs[i].b, std::chrono::seconds(10 * (i + 1)));
    // The fourth call closes the one due in 10 seconds and the fifth the one due in 20. None is
    // due yet, so only the bound of 3 can have closed them.
    EXPECT_EQ(gate.held(), 3u);
    EXPECT_TRUE(pairs[0].b->isClosed());
    EXPECT_TRUE(pairs[1].b->isClosed());
    EXPECT_TRUE(closedWithin(pairs[0].a, 3s));
    for (int i = 2; i < 5; ++i) EXPECT_FALSE(pairs[i].b->isClosed()) << i;
    for (auto& p : pairs) p.a->close();
}

TEST(IntakeGate, PendingPenaltiesAreClosedWhenTheGateEnds) {
    auto p = test::loopbackPair();
    {
        IntakeGate gate(8, 30s);
        gate.closeLater(p.b, 60s);
    }
    // The 60 seconds are far from over: ending the gate closes the connection early instead of
    // leaving it open.
    EXPECT_TRUE(p.b->isClosed());
}

TEST(LocalIPs, ListsNonLoopbackIPv4AddressesOrAQuestionMark) {
    const std::string ips = localIPs();
    if (ips == "?") return;
    std::istringstream in(ips);
    std::string one;
    int n = 0;
    std::size_t pos = 0;
    while (pos <= ips.size()) {
        const auto next = ips.find("   ", pos);
        one = ips.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, one.c_str(), &a), 1) << '"' << one << '"';
        EXPECT_NE(one.rfind("127.", 0), 0u) << one;
        ++n;
        if (next == std::string::npos) break;
        pos = next + 3;
    }
    EXPECT_GE(n, 1);
}
