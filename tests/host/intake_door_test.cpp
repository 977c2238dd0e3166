// The door of intake on real loopback connections from several 127.0.0.x
// addresses: who is greeted, who is turned away or given up and why, and
// what is handed on once the first answer is in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/handshake_v2.h"
#include "channel/secure_channel.h"
#include "host/intake_door.h"
#include "net/listener.h"
#include "tests/support/tcp_client.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;
using Drop = AttemptLog::Drop;

namespace {

// An IPv6 address is reduced to its /64, so 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2::9 count as one
// source. An IPv4 address mapped into IPv6 is named like the plain one. Text that is not a bare
// valid address, such as one with a port or with 999 in it, gives an empty source.
TEST(IntakeDoorSources, AddressesAreNamedByTheirSource) {
    struct Case {
        const char* address;
        const char* source;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"", ""},
        {"relay üzerinden", ""},
        {"192.0.2.7:50000", ""},
        {"999.0.0.1", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(IntakeDoor::sourceOf(c.address), c.source) << c.address;
}

// A door on a listener of its own, run on a thread of the test's.
class Door {
public:
    // Port 0 lets the system choose a free port, which port() then reports. The listener is
    // started and the callbacks are set before the thread begins, since run() uses both at once.
    // The callbacks run outside the test's thread, so they take m_ and wake the waiting methods
    // below.
    explicit Door(IntakeDoor::Limits limits, std::function<bool(const std::string&, std::size_t)> may = {}) {
        listener_->start(0);
        IntakeDoor::Callbacks cb;
        cb.mayEvaluate = std::move(may);
        cb.answered = [this](IntakeDoor::Answered a) {
            std::lock_guard g(m_);
            answered_.push_back(std::move(a));
            cv_.notify_all();
        };
        cb.dropped = [this](Drop why, const std::string& who, bool) {
            std::lock_guard g(m_);
            ++drops_[why];
            droppedWho_.push_back(who);
            cv_.notify_all();
        };
        door_ = std::make_shared<IntakeDoor>(limits, std::move(cb));
        thread_ = std::thread([this] { door_->run(listener_); });
    }
    // stop() comes first because it is what makes run() return; joining before it would hang. The
    // loop over answered_ takes no lock, so it has to follow the join.
    ~Door() {
        door_->stop();
        thread_.join();
        listener_->stop();
        for (auto& a : answered_) a.sock->close();
    }
    int port() const { return listener_->port(); }
    IntakeDoor& door() { return *door_; }

    int drops(Drop why) {
        std::lock_guard g(m_);
        return drops_[why];
    }
    // Waits for at least n drops of this kind, so it does not show that there were no more. It
    // returns false when the limit passes first.
    bool waitDrops(Drop why, int n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return drops_[why] >= n; });
    }
    bool waitAnswered(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return answered_.size() >= n; });
    }
    // Gives back a copy, so the caller can read it without the lock. Call waitAnswered(i + 1)
    // first, as at() throws for an index that has not arrived.
    IntakeDoor::Answered answered(std::size_t i) {
        std::lock_guard g(m_);
        return answered_.at(i);
    }
    // The door has no callback for a connection that starts to wait, so this polls every 5 ms. It
    // looks for exactly n, and may miss a count that holds only briefly between two polls.
    bool waitWaiting(std::size_t n, std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (door_->waiting() != n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

private:
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
    std::shared_ptr<IntakeDoor> door_;
    // Guards answered_, drops_ and droppedWho_, which the callbacks fill while the test reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<IntakeDoor::Answered> answered_;
    std::map<Drop, int> drops_;
    std::vector<std::string> droppedWho_;
    std::thread thread_;
};

// A viewer from `source` that has read the door's hello.
std::unique_ptr<TcpClient> greeted(int port, const std::string& source, std::string* hello = nullptr) {
    auto c = std::make_unique<TcpClient>(port, source);
    // Having the hello means the door has already admitted this connection. Tests that call
    // greeted() several times in a row rely on this for knowing which connection is the oldest.
    const std::string h = c->read(36);
    EXPECT_EQ(h.size(), 36u) << "no hello for " << source;
    EXPECT_EQ(h.substr(0, 4), "VUR1");
    if (hello) *hello = h;
    return c;
}

TEST(IntakeDoor, TheFirstAnswerIsHandedOnWithItsHelloAndWhatFollowsStaysInTheSocket) {
    Door d({});
    std::string hello;
    auto c = greeted(d.port(), "127.0.0.2", &hello);
    const std::string answer(32, 'a');
    // The answer is exactly 32 bytes, and four more go out in the same send. The door must stop
    // reading after the 32, or "rest" would be lost to whoever takes over the socket.
    ASSERT_TRUE(c->send(answer + "rest"));
    ASSERT_TRUE(d.waitAnswered(1));
    auto a = d.answered(0);
    EXPECT_EQ(std::string(a.hello.begin(), a.hello.end()), hello);
    EXPECT_TRUE(v2::announces(a.hello));
    EXPECT_EQ(std::string(a.answer.begin(), a.answer.end()), answer);
    EXPECT_EQ(a.who, "127.0.0.2");
    EXPECT_EQ(a.address, "127.0.0.2");
    EXPECT_EQ(a.source, "127.0.0.2");
    EXPECT_FALSE(a.viaRelay);
    a.sock->setRecvTimeout(5);
    EXPECT_EQ(a.sock->readExact(4), (Bytes{'r', 'e', 's', 't'})) << "a blocking socket, the bytes after the answer in it";
    EXPECT_EQ(d.door().waiting(), 0u);
}

// The limits are 2 waiting connections per source, 100 in all and 30 seconds to answer, long
// enough not to interfere. With a1 and a2 in place, a3 pushes out a1 although b1 is there too, and
// the total remains 3.
TEST(IntakeDoor, ASourceBeyondItsShareClosesItsOwnOldestOnly) {
    Door d({2, 100, 30s});
    auto a1 = greeted(d.port(), "127.0.0.2");
    auto b1 = greeted(d.port(), "127.0.0.3");
    auto a2 = greeted(d.port(), "127.0.0.2");
    ASSERT_TRUE(d.waitWaiting(3));
    auto a3 = greeted(d.port(), "127.0.0.2");
    EXPECT_EQ(a1->waitEnd(5s), TcpClient::End::closed);
    EXPECT_TRUE(d.waitDrops(Drop::sourceFull, 1));
    EXPECT_TRUE(b1->quiet(200ms)) << "the other address keeps its place";
    EXPECT_TRUE(a2->quiet(10ms));
    EXPECT_TRUE(d.waitWaiting(3));
}

// Here the total of 3 is what binds. Against a1, a2 and a3, b1 displaces a1. The count is then 2
// to 1, so b2 displaces a2. Now .3 holds two and .2 only one, so b3 would have to come out of its
// own source's places and is refused.
TEST(IntakeDoor, WhenAllPlacesAreTakenTheSourceWithTheMostGivesOneUp) {
    Door d({10, 3, 30s});
    auto a1 = greeted(d.port(), "127.0.0.2");
    auto a2 = greeted(d.port(), "127.0.0.2");
    auto a3 = greeted(d.port(), "127.0.0.2");
    ASSERT_TRUE(d.waitWaiting(3));
    // A newcomer from elsewhere takes the place of the flood's oldest...
    auto b1 = greeted(d.port(), "127.0.0.3");
    EXPECT_EQ(a1->waitEnd(5s), TcpClient::End::closed);
    auto b2 = greeted(d.port(), "127.0.0.3");
    EXPECT_EQ(a2->waitEnd(5s), TcpClient::End::closed);
    EXPECT_TRUE(d.waitDrops(Drop::doorFull, 2));
    // ... but once its address holds as many as any, it goes itself.
    TcpClient b3(d.port(), "127.0.0.3");
    std::string got;
    EXPECT_EQ(b3.waitEnd(5s, &got), TcpClient::End::closed);
    EXPECT_EQ(got, "") << "no hello for a newcomer turned away";
    EXPECT_TRUE(d.waitDrops(Drop::doorFull, 3));
    EXPECT_TRUE(a3->quiet(100ms));
    EXPECT_TRUE(b1->quiet(10ms));
    EXPECT_TRUE(b2->quiet(10ms));
}

TEST(IntakeDoor, AConnectionThatDoesNotAnswerInTimeIsClosed) {
    Door d({8, 100, 400ms});
    auto c = greeted(d.port(), "127.0.0.2");
    c->send(std::string(31, 'x'));  // one byte short of an answer
    // The clock starts after the hello and the send, when part of the 400 ms has already gone, so
    // the check asks for only 300 ms. The 31 bytes must neither count as an answer nor keep the
    // connection open.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->waitEnd(5s), TcpClient::End::closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(d.waitDrops(Drop::noAnswer, 1));
    EXPECT_TRUE(d.waitWaiting(0));
}

TEST(IntakeDoor, ASourceThatCouldNotBeEvaluatedIsTurnedAwayBeforeAnyHello) {
    std::atomic<std::size_t> seenWaiting{99};
    Door d({}, [&](const std::string& source, std::size_t waiting) {
        seenWaiting = waiting;
        return source != "127.0.0.2" || waiting < 1;
    });
    auto first = greeted(d.port(), "127.0.0.2");
    ASSERT_TRUE(d.waitWaiting(1));
    TcpClient second(d.port(), "127.0.0.2");
    std::string got;
    EXPECT_EQ(second.waitEnd(5s, &got), TcpClient::End::closed);
    EXPECT_EQ(got, "");
    // This has to be read before `other` connects, because that connection calls the callback
    // again and overwrites the value.
    EXPECT_EQ(seenWaiting, 1u) << "asked with the source's waiting connections counted";
    EXPECT_TRUE(d.waitDrops(Drop::overBudget, 1));
    auto other = greeted(d.port(), "127.0.0.3");
    EXPECT_TRUE(first->quiet(10ms));
}

// The limit of one per source still lets both "relay" cases through, because each connection has
// answered, and so stopped waiting, before the next one comes.
TEST(IntakeDoor, RelayConnectionsAreGreetedUnderTheViewersAddressOrTogether) {
    Door d({1, 100, 30s});
    struct Case {
        const char* address;
        const char* source;
    };
    const Case cases[] = {{"192.0.2.7", "192.0.2.7"}, {"", "relay"}, {"not an address", "relay"}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].address);
        Listener l;
        ASSERT_TRUE(l.start(0));
        TcpClient viewer(l.port());
        auto hostSide = l.accept();
        ASSERT_TRUE(hostSide);
        d.door().takeRelay(hostSide->sock, "relay üzerinden", cases[i].address);
        EXPECT_EQ(viewer.read(36).size(), 36u);
        viewer.send(std::string(32, 'v'));
        ASSERT_TRUE(d.waitAnswered(i + 1));
        const auto a = d.answered(i);
        EXPECT_EQ(a.source, cases[i].source);
        EXPECT_EQ(a.who, "relay üzerinden");
        EXPECT_TRUE(a.viaRelay);
        // Text that is no address is not passed on: both "" and "not an address" give an empty
        // address and the shared source "relay".
        EXPECT_EQ(a.address, std::string(cases[i].source) == "relay" ? "" : cases[i].address);
    }
}

TEST(IntakeDoor, StoppingClosesEveryWaitingConnectionAndLaterHandOvers) {
    auto d = std::make_unique<Door>(IntakeDoor::Limits{});
    auto a = greeted(d->port(), "127.0.0.2");
    auto b = greeted(d->port(), "127.0.0.3");
    ASSERT_TRUE(d->waitWaiting(2));
    d->door().stop();
    EXPECT_EQ(a->waitEnd(5s), TcpClient::End::closed);
    EXPECT_EQ(b->waitEnd(5s), TcpClient::End::closed);
    Listener l;
    ASSERT_TRUE(l.start(0));
    TcpClient viewer(l.port());
    auto late = l.accept();
    ASSERT_TRUE(late);
    // A socket handed over after the stop has no loop left to serve it, so takeRelay() must close
    // it itself or the viewer would wait in vain.
    d->door().takeRelay(late->sock, "relay üzerinden", "192.0.2.7");
    EXPECT_EQ(viewer.waitEnd(5s), TcpClient::End::closed);
    // Door's destructor calls stop() a second time, so stopping twice must be harmless.
    d.reset();
}

}  // namespace
