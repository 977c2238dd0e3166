// The host's relay slots, against a relay played by the test (for exact
// bytes and timings) and against the real morvask-relay with real viewers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "host/relay_slots.h"
#include "net/relay_client.h"
#include "tests/support/digest.h"
#include "tests/support/fake_relay.h"
#include "tests/support/minimal_relay.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "words/host_words.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kId = "123456789";

// A viewer's failed request as a line beside the host's answers (sorts
// before "host saw ...").
std::string failureLine(const ConnectionError& e) { return std::string("error: ") + e.what(); }
const std::string kOffline = failureLine(ConnectionError(ConnectionFault::hostOffline));

// What the slots were handed, in order.
struct HandOffs {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> calls;  // who, viaRelay
    std::vector<std::string> addresses;               // the viewer's, as the relay said it

    void add(const std::string& who, bool viaRelay, const std::string& address) {
        std::lock_guard g(m);
        calls.emplace_back(who, viaRelay);
        addresses.push_back(address);
        cv.notify_all();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock g(m);
        return cv.wait_for(g, limit, [&] { return calls.size() >= n; });
    }
};

// Sharing turned on for the relay at `address`, and off again (the slots'
// part of it) on every path.
class Sharing {
public:
    explicit Sharing(const std::string& address) {
        ::setenv("MORVASK_RELAY", address.c_str(), 1);
        state.relayId.set(kId);
        state.sharing = true;
    }
    ~Sharing() {
        stop();
        // Slot threads use the state until they end.
        EXPECT_TRUE(slots.waitEnd(20s)) << slots.running() << " slot threads left";
        for (auto& t : threads) t.join();
        ::unsetenv("MORVASK_RELAY");
    }
    void stop() {
        state.sharing = false;
        closeRelaySockets(state);
    }
    // One slot on a thread of the test's own; without a claim it speaks the
    // plain line.
    void startSlot(RelayHandOff handOff, std::shared_ptr<RelayClaim> claim = {}) {
        threads.emplace_back([this, h = std::move(handOff), claim] { relaySlotLoop(state, h, claim); });
    }
    // The six slots, on the threads of this object's RelaySlots.
    void loop(RelayHandOff handOff, RelaySlotOptions options) { slots.start(std::move(handOff), std::move(options)); }
    std::size_t registered() {
        std::lock_guard g(state.peersLock);
        return state.relaySlotSocks.size();
    }

    SharingState state;
    std::vector<std::thread> threads;
    RelaySlots slots{state};  // after the state: joins the slots while it still exists
};

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// What the slots put on the status line.
struct Notices {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;

    RelayStatus sink() {
        return [this](const HostStatus& s) {
            std::lock_guard g(m);
            texts.push_back(hostStatusText(s));
            cv.notify_all();
        };
    }
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        std::unique_lock g(m);
        return cv.wait_for(g, limit, [&] { return std::count(texts.begin(), texts.end(), text) > 0; });
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return texts;
    }
};

// The slots' options with the given key (null: as without a Secret Service).
RelaySlotOptions withKey(std::shared_ptr<const MachineKey> key, RelayStatus status = {}) {
    RelaySlotOptions o;
    o.status = std::move(status);
    o.machineKey = [key] { return key; };
    return o;
}

}  // namespace

TEST(RelaySlots, AnnounceTheIdInFifteenBytesAndEndAtOnceWhenSharingStops) {
    FakeRelay relay;
    Notices notices;
    Sharing sharing(relay.address());
    // Without a Secret Service there is no key: the plain line, and the
    // status line says that the ID is not protected.
    sharing.loop([](std::shared_ptr<Sock> s, std::string, bool, std::string) { s->close(); },
                  withKey(nullptr, notices.sink()));
    EXPECT_EQ(sharing.slots.running(), static_cast<std::size_t>(SharingState::relaySlots));

    std::vector<TcpClient> parked;
    for (int i = 0; i < SharingState::relaySlots; ++i) {
        auto c = relay.accept();
        ASSERT_TRUE(c) << "slot " << i << " did not connect";
        EXPECT_EQ(c->read(15), "HOST 123456789\n");
        parked.push_back(std::move(*c));
    }
    for (auto& c : parked) EXPECT_TRUE(c.quiet(50ms)) << "nothing after the line";
    EXPECT_FALSE(relay.accept(200ms)) << "no seventh connection";
    EXPECT_EQ(sharing.registered(), 6u);
    EXPECT_TRUE(sharing.state.relaySock.get() != nullptr);
    EXPECT_EQ(notices.all(), std::vector<std::string>{std::string(kRelayNoKeyStore) + "123 456 789"});

    const auto stopAt = Clock::now();
    sharing.stop();
    EXPECT_TRUE(sharing.slots.waitEnd(10s));
    EXPECT_EQ(sharing.slots.running(), 0u);
    EXPECT_LT(secondsSince(stopAt), 1.0) << "the slots paused instead of ending";
    for (auto& c : parked) EXPECT_EQ(c.waitEnd(2s), TcpClient::End::closed);
    EXPECT_EQ(sharing.registered(), 0u);
    EXPECT_FALSE(relay.accept(500ms)) << "a slot reconnected after sharing stopped";
}

TEST(RelaySlots, PauseBeforeReconnectingDependsOnWhatEndedTheConnection) {
    struct Case {
        const char* what;
        std::string reply;  // empty: the relay closes the connection
        double pause;
    };
    const std::vector<Case> cases = {
        {"relay closed the parked connection", "", 3.0},
        {"relay said BUSY", "BUSY\n", 5.0},
        {"relay said go in lower case", "go\n", 5.0},
        {"relay said GO with more on the line to the plain line", "GO 192.0.2.7\n", 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRelay relay;
        Sharing sharing(relay.address());
        sharing.startSlot([](std::shared_ptr<Sock> s, std::string, bool, std::string) { s->close(); });
        auto first = relay.accept();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->read(15), "HOST 123456789\n");
        const auto endedAt = Clock::now();
        if (c.reply.empty())
            first->close();
        else
            first->send(c.reply);
        auto second = relay.accept(15s);
        ASSERT_TRUE(second);
        const double pause = secondsSince(endedAt);
        EXPECT_GE(pause, c.pause - 0.2);
        EXPECT_LE(pause, c.pause + 2.0);
        EXPECT_EQ(second->read(15), "HOST 123456789\n");
        if (!c.reply.empty()) {
            EXPECT_EQ(first->waitEnd(1s), TcpClient::End::closed) << "the refused connection is closed";
        }
    }
}

TEST(RelaySlots, UnreachableRelayIsTriedAgainEveryThreeSeconds) {
    int port = 0;
    {
        FakeRelay probe;
        port = probe.port();
    }
    Sharing sharing("127.0.0.1:" + std::to_string(port));
    const auto start = Clock::now();
    sharing.startSlot([](std::shared_ptr<Sock> s, std::string, bool, std::string) { s->close(); });
    std::this_thread::sleep_for(1s);  // the first attempt has failed by now
    FakeRelay relay(port);
    auto c = relay.accept(10s);
    ASSERT_TRUE(c);
    const double at = secondsSince(start);
    EXPECT_GE(at, 2.8);
    EXPECT_LE(at, 5.0);
    EXPECT_EQ(c->read(15), "HOST 123456789\n");
}

TEST(RelaySlots, GoHandsTheConnectionOffAndTheSlotReconnectsWhenItReturns) {
    FakeRelay relay;
    HandOffs seen;
    std::promise<void> release;
    auto released = release.get_future().share();
    Sharing sharing(relay.address());  // after what its threads use, so it ends them first
    sharing.startSlot([&](std::shared_ptr<Sock> s, std::string who, bool viaRelay, std::string address) {
        seen.add(who, viaRelay, address);
        // The connection carries the viewer's bytes from the byte after GO.
        const Bytes b = s->readExact(5);
        s->writeAll(b);
        released.wait_for(10s);
        s->close();
    });
    auto c = relay.accept();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->read(15), "HOST 123456789\n");
    c->send("GO\r\nhello");
    EXPECT_EQ(c->read(5), "hello");
    ASSERT_TRUE(seen.waitCount(1, 5s));
    EXPECT_EQ(seen.calls[0], (std::pair<std::string, bool>{"relay üzerinden", true}));
    EXPECT_EQ(seen.addresses[0], "") << "the plain line is told no address";
    EXPECT_FALSE(relay.accept(300ms)) << "the slot is busy while its viewer is served";

    const auto endedAt = Clock::now();
    release.set_value();
    auto next = relay.accept(5s);
    ASSERT_TRUE(next);
    EXPECT_LT(secondsSince(endedAt), 1.0) << "a slot reconnects at once after a session";
    EXPECT_EQ(next->read(15), "HOST 123456789\n");
    EXPECT_EQ(c->waitEnd(1s), TcpClient::End::closed);
}

TEST(RelaySlots, SixSlotsServeSixOfSevenViewersThroughTheRealRelay) {
    // The seven viewers all come from 127.0.0.1 here: no cap per source.
    RelayProcess relay({"--max-viewers-per-source", "0"});
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    HandOffs seen;
    std::promise<void> release;
    auto released = release.get_future().share();
    Sharing sharing(address);
    const auto key = MachineKey::generate();
    sharing.loop([&](std::shared_ptr<Sock> s, std::string who, bool viaRelay, std::string address) {
        seen.add(who, viaRelay, address);
        try {
            const std::string line = s->readLine();
            s->writeLine("host saw " + line);
        } catch (const ConnectionError&) {
        }
        released.wait_for(20s);
        s->close();
    }, withKey(key));
    ASSERT_TRUE(relay.waitFor("parked 123456789", 6)) << relay.log();
    EXPECT_EQ(relay.count("claimed 123456789"), 1) << relay.log();

    std::vector<std::future<std::string>> viewers;
    for (int i = 0; i < 7; ++i)
        viewers.push_back(std::async(std::launch::async, [&, i]() -> std::string {
            try {
                auto s = relayRequest(address, "123 456 789");
                s->writeLine("viewer " + std::to_string(i));
                const std::string back = s->readLine();
                s->close();
                return back;
            } catch (const ConnectionError& e) {
                return failureLine(e);
            }
        }));
    std::vector<std::string> answers;
    for (auto& v : viewers) answers.push_back(v.get());
    std::sort(answers.begin(), answers.end());
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[0], kOffline);
    for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i].starts_with("host saw viewer ")) << answers[i];
    ASSERT_TRUE(seen.waitCount(6, 5s));
    for (const auto& call : seen.calls) EXPECT_EQ(call, (std::pair<std::string, bool>{"relay üzerinden", true}));
    // Keyed slots are told where each viewer comes from.
    for (const auto& address : seen.addresses) EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(relay.count("parked 123456789"), 6) << "no slot parks while all six serve";

    // Sessions over: the six slots park again at once.
    release.set_value();
    EXPECT_TRUE(relay.waitFor("parked 123456789", 12, 3s)) << relay.log();
}

TEST(RelaySlots, BytesCrossAPairingUnchangedBothWays) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    const std::string toViewer = randomBytes(4 << 20, 11);
    const std::string toHost = randomBytes(3 << 20, 12);
    std::promise<std::string> hostGot;
    auto hostGotF = hostGot.get_future();
    Sharing sharing(address);
    sharing.startSlot([&](std::shared_ptr<Sock> s, std::string, bool, std::string) {
        std::thread w([&] {
            try {
                s->writeAll(reinterpret_cast<const std::uint8_t*>(toViewer.data()), toViewer.size());
            } catch (const ConnectionError&) {
            }
        });
        std::string got(toHost.size(), '\0');
        try {
            s->readExactInto(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
        } catch (const ConnectionError&) {
            got.clear();
        }
        w.join();
        hostGot.set_value(got);
        s->close();
    });
    ASSERT_TRUE(relay.waitFor("parked 123456789"));

    auto v = relayRequest(address, "123456789");
    v->setRecvTimeout(30);
    std::thread w([&] { v->writeAll(reinterpret_cast<const std::uint8_t*>(toHost.data()), toHost.size()); });
    std::string got(toViewer.size(), '\0');
    v->readExactInto(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
    w.join();
    ASSERT_EQ(hostGotF.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sha256(got), sha256(toViewer));
    EXPECT_EQ(sha256(hostGotF.get()), sha256(toHost));
    // The host's side closed after the session; the viewer sees the end.
    EXPECT_THROW(v->readExact(1), ConnectionError);
    v->close();
}

namespace {

// A host that answers each viewer's first line, and gives up on a viewer
// that says nothing for two seconds, as intake gives up on a handshake.
RelayHandOff answeringHost(HandOffs& seen) {
    return [&seen](std::shared_ptr<Sock> s, std::string who, bool viaRelay, std::string address) {
        seen.add(who, viaRelay, address);
        try {
            s->setRecvTimeout(2);
            const std::string line = s->readLine();
            s->writeLine("host saw " + line);
        } catch (const ConnectionError&) {
        }
        s->close();
    };
}

// A real viewer's request; the host's answer, or the failure's line.
std::string viewOnce(const std::string& address, const std::string& line) {
    try {
        auto s = relayRequest(address, "123 456 789");
        s->writeLine(line);
        const std::string back = s->readLine();
        s->close();
        return back;
    } catch (const ConnectionError& e) {
        return failureLine(e);
    }
}

std::string lineOf(TcpClient& c) { return c.readLine().value_or("(nothing)"); }

}  // namespace

TEST(RelaySlots, AttackerWhoKnowsTheIdNeitherParksNorHoldsTheHostsSlots) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    HandOffs seen;
    Sharing sharing(address);
    sharing.loop(answeringHost(seen), withKey(MachineKey::generate()));
    ASSERT_TRUE(relay.waitFor("parked 123456789", 6)) << relay.log();

    // From another address: 26 plain lines behind the host's six...
    std::vector<std::unique_ptr<TcpClient>> attacker;
    for (int i = 0; i < 26; ++i) {
        attacker.push_back(std::make_unique<TcpClient>(relay.port(), "127.0.0.2"));
        ASSERT_TRUE(attacker.back()->send("HOST 123456789\n"));
    }
    for (auto& a : attacker) EXPECT_EQ(lineOf(*a), "ERR id taken\n");
    // ... silent requests for all six of the host's slots ...
    std::vector<std::unique_ptr<TcpClient>> silent;
    int paired = 0;
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<TcpClient>(relay.port(), "127.0.0.2"));
        ASSERT_TRUE(silent.back()->send("VIEW 123456789\n"));
        const std::string answer = lineOf(*silent.back());
        if (answer == "OK\n")
            ++paired;
        else
            EXPECT_EQ(answer, "ERR too many viewers\n");
    }
    EXPECT_EQ(paired, 5) << "one address holds at most five of a host's places at once";
    // ... and six more plain lines while they are held.
    for (int i = 0; i < 6; ++i) {
        TcpClient more(relay.port(), "127.0.0.2");
        ASSERT_TRUE(more.send("HOST 123456789\n"));
        EXPECT_EQ(lineOf(more), "ERR id taken\n");
    }
    // The next viewer reaches the real host.
    EXPECT_EQ(viewOnce(address, "viewer"), "host saw viewer");
    EXPECT_EQ(relay.count("parked 123456789 from 127.0.0.2"), 0) << relay.log();
}

TEST(RelaySlots, PlainLinesParkedWhileTheHostWasAwayGiveWayWhenItReturns) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    const auto key = MachineKey::generate();
    HandOffs seen;
    {
        // The host claims its ID once, then goes away for a moment.
        Sharing before(address);
        before.loop(answeringHost(seen), withKey(key));
        ASSERT_TRUE(relay.waitFor("parked 123456789", 6)) << relay.log();
    }
    ASSERT_TRUE(relay.waitFor("parked host left", 6)) << relay.log();
    TcpClient plain(relay.port(), "127.0.0.2");
    ASSERT_TRUE(plain.send("HOST 123456789\n"));
    EXPECT_EQ(lineOf(plain), "ERR id taken\n") << "the claim outlives the host's connections";
    EXPECT_EQ(viewOnce(address, "early"), kOffline);

    Sharing after(address);
    after.loop(answeringHost(seen), withKey(key));
    ASSERT_TRUE(relay.waitFor("parked 123456789", 12)) << relay.log();
    EXPECT_EQ(viewOnce(address, "viewer"), "host saw viewer");
}

TEST(RelaySlots, PlainLinesOfAnUnclaimedIdAreDroppedWhenTheHostClaimsIt) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    // Before this host ever claimed its ID: plain lines from elsewhere park
    // (up to the cap per address).
    std::vector<std::unique_ptr<TcpClient>> squatters;
    for (int i = 0; i < 9; ++i) {
        squatters.push_back(std::make_unique<TcpClient>(relay.port(), "127.0.0.2"));
        ASSERT_TRUE(squatters.back()->send("HOST 123456789\n"));
    }
    ASSERT_TRUE(relay.waitFor("parked 123456789", 8)) << relay.log();
    EXPECT_EQ(lineOf(*squatters.back()), "ERR too many parked\n");
    squatters.pop_back();

    HandOffs seen;
    Sharing sharing(address);
    sharing.loop(answeringHost(seen), withKey(MachineKey::generate()));
    for (auto& sq : squatters) EXPECT_EQ(lineOf(*sq), "ERR id taken\n");
    ASSERT_TRUE(relay.waitFor("parked 123456789", 14)) << relay.log();
    EXPECT_EQ(viewOnce(address, "viewer"), "host saw viewer");
    ASSERT_TRUE(seen.waitCount(1, 5s));
}

// A relay that knows only the plain line parks "HOST <id> <key>" under the
// whole text after "HOST " and never answers it: a host with a machine key
// must notice the silence and park under its ID with the plain line, or no
// viewer would ever find it there.
TEST(RelaySlots, AKeyedHostParksUnderItsIdAtARelayThatKnowsOnlyThePlainLine) {
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "with a machine key" : "without a machine key");
        MinimalRelay relay;
        Notices notices;
        HandOffs seen;
        Sharing sharing(relay.address());
        const auto key = keyed ? MachineKey::generate() : nullptr;
        const auto start = Clock::now();
        sharing.loop(answeringHost(seen), withKey(key, notices.sink()));
        while (relay.parked(kId) < SharingState::relaySlots && secondsSince(start) < 30)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(relay.parked(kId), SharingState::relaySlots) << "slots parked under the nine digits within 30 s";
        std::printf("figure: %s: six slots parked under the ID %.1f s after sharing started\n",
                    keyed ? "keyed host" : "plain host", secondsSince(start));
        if (keyed) {
            // First the keyed line, parked by this relay under the wrong text.
            const auto under = relay.parkedUnder();
            ASSERT_GE(under.size(), 7u);
            EXPECT_EQ(under.front(), std::string(kId) + " " + base64(key->publicKey()));
            EXPECT_EQ(relay.parked(under.front()), 0) << "the keyed connections were given up";
        }
        EXPECT_EQ(notices.all(), std::vector<std::string>{std::string(keyed ? kRelayServerWithoutClaims : kRelayNoKeyStore) +
                                                          "123 456 789"});
        EXPECT_EQ(viewOnce(relay.address(), "viewer"), "host saw viewer");
        EXPECT_TRUE(seen.waitCount(1, 5s));
    }
}

TEST(RelaySlots, AnotherKeyIsToldTheIdIsTakenAndDoesNotAskEveryFewSeconds) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    HandOffs seen;
    Sharing owner(address);
    owner.loop(answeringHost(seen), withKey(MachineKey::generate()));
    ASSERT_TRUE(relay.waitFor("parked 123456789", 6)) << relay.log();

    Notices notices;
    Sharing other(address);
    other.loop(answeringHost(seen), withKey(MachineKey::generate(), notices.sink()));
    EXPECT_TRUE(notices.waitFor(std::string(kRelayIdTaken) + "123 456 789"));
    ASSERT_TRUE(relay.waitFor("another key for the claimed 123456789", 6)) << relay.log();
    // A slot refused for any other reason asks again after five seconds.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(relay.count("another key for the claimed 123456789"), 6) << relay.log();
    EXPECT_EQ(notices.all().size(), 1u) << "told once";
    EXPECT_EQ(other.registered(), 0u);
    EXPECT_EQ(viewOnce(address, "viewer"), "host saw viewer");

    // Stopping sharing ends the long pause at once.
    const auto stopAt = Clock::now();
    other.stop();
    EXPECT_TRUE(other.slots.waitEnd(10s));
    EXPECT_LT(secondsSince(stopAt), 1.0);
}

TEST(RelaySlots, RelayThatRefusesTheKeyedLineIsSpokenToWithThePlainOne) {
    const auto key = MachineKey::generate();
    const std::string keyedLine = "HOST 123456789 " + base64(key->publicKey()) + "\n";
    struct Case {
        const char* reply;
        bool plainNext;  // the next connection announces the plain line
        double pause;    // seconds before it
        const char* told;  // what the status line says (then the formatted ID), or nothing
    };
    const std::vector<Case> cases = {
        {"ERR bad id\n", true, 0.0, kRelayServerWithoutClaims},  // what a relay before claims says
        {"ERR unknown request\n", true, 0.0, kRelayServerWithoutClaims},
        {"WHAT\n", true, 0.0, kRelayServerWithoutClaims},
        {"ERR claim refused\n", true, 0.0, kRelayClaimRefused},  // no new claims from this address for now
        {"ERR busy\n", false, 5.0, nullptr},                      // a relay that knows claims, busy for now
        {"ERR too many connections\n", false, 5.0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeRelay relay;
        Notices notices;
        Sharing sharing(relay.address());
        auto claim = std::make_shared<RelayClaim>();
        claim->key = key;
        claim->status = notices.sink();
        sharing.startSlot([](std::shared_ptr<Sock> s, std::string, bool, std::string) { s->close(); }, claim);
        auto first = relay.accept();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->readLine(), keyedLine);
        const auto refusedAt = Clock::now();
        first->send(c.reply);
        first->close();
        auto second = relay.accept(10s);
        ASSERT_TRUE(second);
        const double pause = secondsSince(refusedAt);
        EXPECT_GE(pause, c.pause - 0.2);
        EXPECT_LE(pause, c.pause + 1.5);
        EXPECT_EQ(second->readLine(), c.plainNext ? "HOST 123456789\n" : keyedLine);
        const std::vector<std::string> told =
            c.told ? std::vector<std::string>{std::string(c.told) + "123 456 789"} : std::vector<std::string>{};
        EXPECT_EQ(notices.all(), told);
    }
}

TEST(RelaySlots, KeyedSlotAnswersTheChallengeWithItsSignature) {
    const auto key = MachineKey::generate();
    FakeRelay relay;
    HandOffs seen;
    Sharing sharing(relay.address());
    auto claim = std::make_shared<RelayClaim>();
    claim->key = key;
    sharing.startSlot([&](std::shared_ptr<Sock> s, std::string who, bool viaRelay, std::string address) {
        seen.add(who, viaRelay, address);
        s->close();
    }, claim);
    auto c = relay.accept();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->readLine(), "HOST 123456789 " + base64(key->publicKey()) + "\n");
    Challenge ch{};
    ch[5] = 42;
    c->send(std::string(kChallengeVerb) + base64(ch) + "\r\n");
    const auto sigLine = c->readLine();
    ASSERT_TRUE(sigLine && sigLine->starts_with("SIG ") && sigLine->size() == 4 + 88 + 1) << sigLine.value_or("");
    const auto sig = base64As<Signature>(std::string_view(*sigLine).substr(4, 88));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verifyClaim(key->publicKey(), ch, "123456789", *sig));
    EXPECT_TRUE(c->quiet(100ms)) << "then it waits for GO";
    c->send("GO\n");
    EXPECT_TRUE(seen.waitCount(1, 5s));
}

// After the keyed line the pairing line may name the viewer's address,
// which the slot hands on when it reads as one; anything else on it is no
// address, and the pairing goes on.
TEST(RelaySlots, KeyedSlotTakesTheViewersAddressFromThePairingLine) {
    struct Case {
        const char* line;
        const char* address;
    };
    const Case cases[] = {
        {"GO 192.0.2.7\n", "192.0.2.7"},
        {"GO 2001:db8::7\r\n", "2001:db8::7"},
        {"GO\n", ""},
        {"GO relay.example\n", ""},
        {"GO 192.0.2.7 x\n", ""},
    };
    const auto key = MachineKey::generate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeRelay relay;
        HandOffs seen;
        Sharing sharing(relay.address());
        auto claim = std::make_shared<RelayClaim>();
        claim->key = key;
        sharing.startSlot([&](std::shared_ptr<Sock> s, std::string who, bool viaRelay, std::string address) {
            seen.add(who, viaRelay, address);
            s->close();
        }, claim);
        auto h = relay.accept();
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->readLine());
        Challenge ch{};
        h->send(std::string(kChallengeVerb) + base64(ch) + "\n");
        ASSERT_TRUE(h->readLine());
        h->send(c.line);
        ASSERT_TRUE(seen.waitCount(1, 5s));
        EXPECT_EQ(seen.addresses[0], c.address);
        // Handed over, the slot parks again at once.
        EXPECT_TRUE(relay.accept(2s));
    }
}
