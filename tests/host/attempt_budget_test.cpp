// The budget of evaluated password attempts and the per-source pending
// bound, at their seams (no engine, real loopback connections for the gate).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/attempt_budget.h"
#include "host/attempt_queue.h"
#include "host/password_rotation.h"
#include "host/attempt_log.h"
#include "host/intake_gate.h"
#include "tests/support/loopback.h"
#include "tests/support/wait_until.h"

using namespace morvask;
using namespace std::chrono_literals;

TEST(AttemptBudget, FirstBurstAtOnceThenOneWaiterThenRefused) {
    AttemptBudget b(5, 1s);
    for (int i = 0; i < 5; ++i) {
        const auto g = b.take("10.0.0.1");
        EXPECT_TRUE(g.granted) << i;
        EXPECT_EQ(g.waitFor, AttemptBudget::Clock::duration::zero()) << i;
    }
    const auto waiter = b.take("10.0.0.1");
    EXPECT_TRUE(waiter.granted);
    EXPECT_GT(waiter.waitFor, 500ms);
    EXPECT_LE(waiter.waitFor, 1s);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(b.take("10.0.0.1").granted) << i;
}

TEST(AttemptBudget, SourcesAreSeparateAndTheRelayIsOne) {
    AttemptBudget b(2, 10s);
    // 10.0.0.1 spends its two and its one waiter; the others are untouched.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.take("10.0.0.1").granted);
    EXPECT_FALSE(b.take("10.0.0.1").granted);
    struct Case {
        const char* source;
        bool granted;
        bool waits;
    };
    const Case cases[] = {
        {"10.0.0.2", true, false},
        {AttemptBudget::kRelay, true, false},
        {AttemptBudget::kRelay, true, false},
        {AttemptBudget::kRelay, true, true},
        {AttemptBudget::kRelay, false, false},
        {"10.0.0.2", true, false},
    };
    for (const auto& c : cases) {
        const auto g = b.take(c.source);
        EXPECT_EQ(g.granted, c.granted) << c.source;
        EXPECT_EQ(g.waitFor > AttemptBudget::Clock::duration::zero(), c.waits) << c.source;
    }
}

TEST(AttemptBudget, TheRelayQueuesItsWaitersInTurnADirectSourceOnlyOne) {
    AttemptBudget b(2, 1s, 6);
    for (const char* source : {AttemptBudget::kRelay, "10.0.0.1"}) {
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.take(source).granted);
    }
    // Each relay waiter is served one interval after the one before it, so
    // the rate stays one a second; the seventh finds every place taken.
    AttemptBudget::Clock::duration last{};
    for (int i = 1; i <= 6; ++i) {
        const auto g = b.take(AttemptBudget::kRelay);
        ASSERT_TRUE(g.granted) << i;
        EXPECT_GT(g.waitFor, std::chrono::milliseconds(1000 * i - 500)) << i;
        EXPECT_LE(g.waitFor, std::chrono::seconds(i)) << i;
        EXPECT_GT(g.waitFor, last) << i;
        last = g.waitFor;
    }
    EXPECT_FALSE(b.take(AttemptBudget::kRelay).granted);
    EXPECT_TRUE(b.take("10.0.0.1").granted);
    EXPECT_FALSE(b.take("10.0.0.1").granted);
}

TEST(AttemptBudget, ARightPasswordGivesItsUnitBack) {
    AttemptBudget b(1, 60s);
    ASSERT_TRUE(b.take("s").granted);
    b.refund("s");
    const auto g = b.take("s");
    EXPECT_TRUE(g.granted);
    EXPECT_EQ(g.waitFor, AttemptBudget::Clock::duration::zero());
}

TEST(AttemptBudget, ParallelTakersGetNoMoreThanTheBudget) {
    // An interval far longer than starting the takers can take, so that no
    // unit grows back while they run, however slow the machine.
    AttemptBudget b(5, 600s);
    std::atomic<int> granted{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 64; ++i)
        ts.emplace_back([&] {
            if (b.take("10.0.0.9").granted) ++granted;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(granted.load(), 6);  // five at once and one waiting for the sixth unit
}

TEST(AttemptBudget, ManySourcesAreForgottenOnceWhole) {
    AttemptBudget b(1, 1ms);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(b.take("h" + std::to_string(i)).granted);
    // Nothing to assert on memory directly; a source seen long ago starts whole.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(b.take("h1").granted);
}

TEST(AttemptLog, LinesNameTimeSourceAndPathAndRefusalsAreSummed) {
    std::vector<std::string> lines;
    AttemptLog log([&](const std::string& l) { lines.push_back(l); });
    log.failed("10.1.2.3", false);
    log.failed("relay-peer", true);
    for (int i = 0; i < 50; ++i) log.refused("10.1.2.3", false);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("10.1.2.3 (doğrudan)"), std::string::npos);
    EXPECT_NE(lines[1].find("(aracı sunucu üzerinden)"), std::string::npos);
    EXPECT_NE(lines[2].find("1 deneme değerlendirilmeden"), std::string::npos);  // the first of the second
    EXPECT_EQ(lines[0].substr(4, 1), "-");
    EXPECT_EQ(lines[0].substr(19, 1), "Z");
}

TEST(IntakeGateSources, AFloodFromOneSourceEvictsOnlyItsOwn) {
    IntakeGate gate(2, 30s);
    auto other = test::loopbackPair();
    auto keep = gate.enter(other.b, "127.0.0.2");
    std::vector<test::SockPair> flood;
    std::vector<IntakeGate::Ticket> tickets;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(test::loopbackPair());
        tickets.push_back(gate.enter(flood.back().b, "127.0.0.1"));
    }
    EXPECT_FALSE(other.b->isClosed());
    int open = 0;
    for (auto& p : flood) open += !p.b->isClosed();
    EXPECT_EQ(open, 2);
    for (auto& p : flood) p.a->close(), p.b->close();
    other.a->close();
    other.b->close();
}

TEST(IntakeGateSources, AConnectionWhoseProofArrivedIsNeverEvicted) {
    IntakeGate gate(1, 30s);
    auto proved = test::loopbackPair();
    auto t = gate.enter(proved.b, "127.0.0.1");
    t.proofArrived();
    std::vector<test::SockPair> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(test::loopbackPair());
        auto tk = gate.enter(later.back().b, "127.0.0.1");
        EXPECT_TRUE(later.back().b->isClosed()) << "the newcomer goes, not the proved one";
    }
    EXPECT_FALSE(proved.b->isClosed());
    for (auto& p : later) p.a->close(), p.b->close();
    proved.a->close();
    proved.b->close();
}

// ---- the turns that all sources share

namespace {

AttemptQueue::Limits turns(int burst, AttemptQueue::Clock::duration interval, AttemptQueue::Clock::duration maxWait,
                           std::size_t maxWaiting = 32) {
    return {burst, interval, maxWait, maxWaiting, std::chrono::hours(1)};
}

}  // namespace

TEST(AttemptQueue, TheBurstAtOnceThenNothingUntilTheNextTurn) {
    AttemptQueue q(turns(3, 60s, 200ms));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.wait("10.0.0." + std::to_string(i))) << i;
    EXPECT_FALSE(q.wait("10.0.0.9")) << "no turn within its longest wait";
    EXPECT_EQ(q.granted(), 3u);
    EXPECT_EQ(q.refused(), 1u);
    q.refund();  // a right password gives its turn back
    EXPECT_TRUE(q.wait("10.0.0.9"));
}

TEST(AttemptQueue, AnAddressThatHasNotFailedGetsTheNextTurnBeforeOnesThatHave) {
    AttemptQueue q(turns(1, 400ms, 10s));
    for (int i = 0; i < 3; ++i) q.failed("10.0.0.1");
    ASSERT_TRUE(q.wait("10.0.0.1"));  // the one turn there is
    std::mutex m;
    std::vector<std::string> order;
    auto waiter = [&](const std::string& source) {
        return std::thread([&, source] {
            if (q.wait(source)) {
                std::lock_guard g(m);
                order.push_back(source);
            }
        });
    };
    std::thread guesser = waiter("10.0.0.1");
    // The guesser is waiting first (order of arrival, not a timing check).
    EXPECT_TRUE(test::waitUntil([&] { return q.waiting() == 1; }, 5s)) << "the guesser did not start waiting";
    std::thread visitor = waiter("10.0.0.2");
    guesser.join();
    visitor.join();
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));
}

// Waits (bounded) until n attempts wait in q.
bool waitingNow(const AttemptQueue& q, std::size_t n) {
    for (int i = 0; i < 500 && q.waiting() != n; ++i) std::this_thread::sleep_for(10ms);
    return q.waiting() == n;
}

TEST(AttemptQueue, AFullQueueGivesTheLastPlaceToABetterPlacedNewcomerOnly) {
    AttemptQueue q(turns(1, 60s, 5s, 2));
    q.failed("10.0.0.1");
    q.failed("10.0.0.1");
    q.failed("10.0.0.3");
    ASSERT_TRUE(q.wait("10.0.0.9"));
    std::atomic<bool> stop{false};
    auto unlessStopped = [&] { return !stop.load(); };
    std::atomic<int> worstGot{-1};
    std::thread better([&] { q.wait("10.0.0.3", unlessStopped); });
    std::thread worst([&] { worstGot = q.wait("10.0.0.1", unlessStopped); });
    ASSERT_TRUE(waitingNow(q, 2));
    // A fresh address takes the place of the one with the most failures...
    std::thread fresh([&] { q.wait("10.0.0.2", unlessStopped); });
    worst.join();
    EXPECT_EQ(worstGot, 0);
    ASSERT_TRUE(waitingNow(q, 2));
    // ... and one with as many failures as the last in line is refused at
    // once, without waiting its longest wait.
    q.failed("10.0.0.4");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.wait("10.0.0.4"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    stop = true;
    better.join();
    fresh.join();
}

TEST(AttemptQueue, AnAttemptNoLongerWantedLeavesTheQueue) {
    AttemptQueue q(turns(1, 60s, 10s));
    ASSERT_TRUE(q.wait("10.0.0.1"));
    std::atomic<bool> wanted{true};
    std::thread t([&] { EXPECT_FALSE(q.wait("10.0.0.2", [&] { return wanted.load(); })); });
    EXPECT_TRUE(test::waitUntil([&] { return q.waiting() == 1; }, 5s)) << "the attempt did not start waiting";
    wanted = false;
    t.join();
    EXPECT_EQ(q.refused(), 1u);
}

TEST(PasswordRotation, AfterFiveFailuresThatHaveGoneOnForTheSpacing) {
    using T = PasswordRotation::Clock;
    const T::time_point t0{};
    struct Step {
        int at;  // seconds after t0
        bool replaced;
    };
    // Spacing zero: every fifth failure.
    PasswordRotation every5(5, 0s);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(every5.failed(t0 + std::chrono::seconds(i)), i % 5 == 0) << i;

    PasswordRotation r(5, 60s);
    const Step steps[] = {
        {0, false}, {1, false}, {2, false}, {3, false}, {4, false},  // five, but within the minute
        {30, false}, {59, false},
        {60, true},                                                  // a minute after the first
        {61, false}, {62, false}, {63, false}, {64, false}, {65, false},
        {120, false},                                                // counted from 61
        {121, true},
    };
    for (const auto& s : steps) EXPECT_EQ(r.failed(t0 + std::chrono::seconds(s.at)), s.replaced) << s.at;
    // An admitted viewer starts the count again.
    for (int i = 0; i < 4; ++i) r.failed(t0 + 200s);
    r.admitted();
    EXPECT_FALSE(r.failed(t0 + 300s));
}
