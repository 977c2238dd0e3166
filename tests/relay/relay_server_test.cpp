// The real morvask-relay on loopback, driven by raw TCP clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/digest.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tcp_table.h"
#include "tests/support/wait_until.h"

using namespace morvask::test;
using namespace std::chrono_literals;
using End = TcpClient::End;

namespace {

// Runs a relay process on loopback and checks it through client sockets, its log and its exit
// status. A host parks with HOST and an ID; a later VIEW for that ID gets OK, the host gets GO,
// and from then on bytes pass both ways. parkHost has to run before viewerFor for the same ID,
// because a viewer without a waiting host is told OFFLINE. expectServes runs one whole pairing and
// is called during or after rough treatment to show that the relay still works.
constexpr const char* kId = "123456789";

// A parked host gets no reply, so the log line is the sign that the relay has it. Waiting for that
// line keeps a following viewer from overtaking the host, and makes the order of parkHost calls
// the order of the queue.
std::unique_ptr<TcpClient> parkHost(RelayProcess& relay, const std::string& id = kId) {
    // Counted before connecting, since earlier hosts of the same ID leave the same line in the
    // log. With one such line already there, before is 1 and the wait below needs a second one.
    const int before = relay.count("parked " + id);
    auto h = std::make_unique<TcpClient>(relay.port());
    EXPECT_TRUE(h->send("HOST " + id + "\n"));
    EXPECT_TRUE(relay.waitFor("parked " + id, before + 1)) << relay.log();
    return h;
}

// A viewer asks for id; returns it when the relay answered OK.
std::unique_ptr<TcpClient> viewerFor(RelayProcess& relay, const std::string& id = kId) {
    auto v = std::make_unique<TcpClient>(relay.port());
    EXPECT_TRUE(v->send("VIEW " + id + "\n"));
    // A wrong reply marks the test as failed but the client is still returned: gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(v->readLine(), "OK\n");
    return v;
}

// A fresh pairing works end to end: the relay still serves others.
void expectServes(RelayProcess& relay, const std::string& id = "987654321") {
    // The default ID differs from kId, so hosts that the calling test has parked under kId are
    // neither taken nor woken by this pairing.
    auto h = parkHost(relay, id);
    auto v = viewerFor(relay, id);
    // The GO line must be consumed first; otherwise the four-byte read below would start with it
    // instead of with the viewer's bytes.
    EXPECT_EQ(h->readLine(), "GO\n");
    EXPECT_TRUE(v->send("ping"));
    EXPECT_EQ(h->read(4), "ping");
    EXPECT_TRUE(h->send("pong"));
    EXPECT_EQ(v->read(4), "pong");
}

}  // namespace

TEST(RelayServer, JoinsHostAndViewerWithExactLines) {
    RelayProcess relay;
    TcpClient h(relay.port());
    const std::string hostLine = std::string("HOST ") + kId + "\n";
    // Five bytes for "HOST ", nine digits and one line feed make 15.
    ASSERT_EQ(hostLine.size(), 15u);
    ASSERT_TRUE(h.send(hostLine));
    ASSERT_TRUE(relay.waitFor("parked 123456789"));
    EXPECT_TRUE(h.quiet(100ms)) << "a parked host hears nothing until a viewer comes";

    TcpClient v(relay.port());
    ASSERT_TRUE(v.send(std::string("VIEW ") + kId + "\n"));
    // Exactly three bytes are read here, and the quiet checks below then show that nothing follows
    // them, such as a second line or a stray carriage return.
    EXPECT_EQ(v.read(3), "OK\n");
    EXPECT_EQ(h.read(3), "GO\n");
    EXPECT_TRUE(h.quiet(100ms));
    EXPECT_TRUE(v.quiet(100ms));

    ASSERT_TRUE(h.send("from host"));
    EXPECT_EQ(v.read(9), "from host");
    ASSERT_TRUE(v.send("from viewer"));
    EXPECT_EQ(h.read(11), "from viewer");
    // The search text stops before the port, because the host's port differs from run to run.
    EXPECT_EQ(relay.count("paired 123456789: host 127.0.0.1:"), 1) << relay.log();
}

TEST(RelayServer, CarriageReturnsAndBytesBehindTheRequestAreHandled) {
    RelayProcess relay;
    TcpClient h(relay.port());
    ASSERT_TRUE(h.send("HOST 123456789\r\n"));
    ASSERT_TRUE(relay.waitFor("parked 123456789"));
    // A viewer's first bytes may come in the same segment as its request;
    // they belong to the host.
    TcpClient v(relay.port());
    ASSERT_TRUE(v.send("VIEW 123456789\r\nearly bytes"));
    EXPECT_EQ(v.read(3), "OK\n");
    // Three bytes of "GO\n" and eleven of "early bytes". One read over both also fixes their
    // order: the host must see GO before anything from the viewer.
    EXPECT_EQ(h.read(3 + 11), "GO\nearly bytes");
}

TEST(RelayServer, ViewerForAnOfflineIdIsToldAndClosed) {
    RelayProcess relay;
    // With a host parked under another ID the relay is not empty, so OFFLINE has to come from
    // looking up the requested ID.
    auto other = parkHost(relay, "111111111");
    TcpClient v(relay.port());
    ASSERT_TRUE(v.send("VIEW 123456789\n"));
    EXPECT_EQ(v.readLine(), "OFFLINE\n");
    EXPECT_EQ(v.waitEnd(), End::closed);
    EXPECT_TRUE(other->quiet(100ms)) << "a host of another ID is not disturbed";
    EXPECT_EQ(relay.count("refused 127.0.0.1:"), 1) << relay.log();
}

TEST(RelayServer, RefusesBadFirstLinesAndGoesOn) {
    // One first line as sent, and the whole reply expected before the relay closes the connection.
    struct Case {
        std::string sent;
        std::string reply;
    };
    // The word is judged before the ID, so "PARK" with a good ID is an unknown request. The binary
    // case passes its length, 11, because its leading zero byte would otherwise end the string.
    // The last two cases have no line feed: the relay must refuse them without waiting for one,
    // and 300 carriage returns are too long even though they do not count towards the 128.
    const std::vector<Case> cases = {
        {"hello\n", "ERR unknown request\n"},
        {"host 123456789\n", "ERR unknown request\n"},
        {"HOST123456789\n", "ERR unknown request\n"},
        {"PARK 123456789\n", "ERR unknown request\n"},
        {"\n", "ERR unknown request\n"},
        {std::string("\x00\xff\xfe binary\n", 11), "ERR unknown request\n"},
        {"HOST 12345678\n", "ERR bad id\n"},
        {"HOST 1234567890\n", "ERR bad id\n"},
        {"VIEW 12345678a\n", "ERR bad id\n"},
        {"VIEW  123456789\n", "ERR bad id\n"},
        {"VIEW 123 456 789\n", "ERR bad id\n"},
        {"HOST 123456789 \n", "ERR bad key\n"},  // a claim whose key is missing
        {"HOST -12345678\n", "ERR bad id\n"},
        // The line limit is 128 bytes before the line feed, carriage returns not counted.
        {std::string(128, 'A') + "\n", "ERR unknown request\n"},
        {std::string(128, 'A') + "\r\r\n", "ERR unknown request\n"},
        {std::string(129, 'A'), "ERR line too long\n"},
        {std::string(300, '\r'), "ERR line too long\n"},
    };
    RelayProcess relay;
    for (const Case& c : cases) {
        // Names the failing case in the output, with unprintable bytes escaped.
        SCOPED_TRACE(testing::PrintToString(c.sent));
        TcpClient t(relay.port());
        ASSERT_TRUE(t.send(c.sent));
        EXPECT_EQ(t.readLine(), c.reply);
        EXPECT_EQ(t.waitEnd(), End::closed);
    }
    // One relay takes all the cases, so the total shows that every refusal was logged exactly
    // once.
    EXPECT_EQ(relay.count("refused 127.0.0.1:"), static_cast<int>(cases.size())) << relay.log();
    expectServes(relay);
}

TEST(RelayServer, HandsOutParkedHostsOldestFirstPerId) {
    RelayProcess relay;
    auto a = parkHost(relay);
    auto b = parkHost(relay);
    auto c = parkHost(relay, "555555555");

    auto v1 = viewerFor(relay);
    EXPECT_EQ(a->readLine(), "GO\n");
    // One viewer may wake one host; the second in the queue must not hear anything yet.
    EXPECT_TRUE(b->quiet(100ms));
    auto v2 = viewerFor(relay);
    EXPECT_EQ(b->readLine(), "GO\n");

    // A plain client is used because viewerFor expects OK. Both hosts of this ID are taken by now,
    // and the one still parked belongs to another ID.
    TcpClient v3(relay.port());
    ASSERT_TRUE(v3.send("VIEW 123456789\n"));
    EXPECT_EQ(v3.readLine(), "OFFLINE\n");
    EXPECT_TRUE(c->quiet(100ms));

    // Each viewer reaches its own host.
    ASSERT_TRUE(v1->send("1"));
    ASSERT_TRUE(v2->send("2"));
    EXPECT_EQ(a->read(1), "1");
    EXPECT_EQ(b->read(1), "2");
}

TEST(RelayServer, SevenViewersForSixParkedHosts) {
    // All seven viewers come from 127.0.0.1 here: no cap per source.
    RelayProcess relay({"--max-viewers-per-source", "0"});
    std::vector<std::unique_ptr<TcpClient>> hosts;
    for (int i = 0; i < 6; ++i) hosts.push_back(parkHost(relay));

    std::vector<std::unique_ptr<TcpClient>> viewers;
    // All seven connect before any thread starts, so that the requests reach the relay close
    // together and compete for the six hosts.
    for (int i = 0; i < 7; ++i) viewers.push_back(std::make_unique<TcpClient>(relay.port()));
    // Sized in advance so that each thread writes to its own element. The vector never grows while
    // they run, and the results are read after the joins, so no lock is needed.
    std::vector<std::optional<std::string>> replies(7);
    std::vector<std::thread> threads;
    for (int i = 0; i < 7; ++i)
        threads.emplace_back([&, i] {
            viewers[static_cast<std::size_t>(i)]->send("VIEW 123456789\n");
            replies[static_cast<std::size_t>(i)] = viewers[static_cast<std::size_t>(i)]->readLine();
        });
    for (auto& t : threads) t.join();

    int ok = 0;
    int offline = 0;
    for (int i = 0; i < 7; ++i) {
        const auto& r = replies[static_cast<std::size_t>(i)];
        if (r == "OK\n") {
            ++ok;
            // Each accepted viewer sends its own letter, viewer 3 a 'd' for example, which tells
            // the hosts' partners apart below.
            viewers[static_cast<std::size_t>(i)]->send(std::string(1, static_cast<char>('a' + i)));
        } else if (r == "OFFLINE\n") {
            ++offline;
        }
    }
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(offline, 1);
    std::set<std::string> seen;
    for (auto& h : hosts) {
        EXPECT_EQ(h->readLine(), "GO\n");
        // A set drops duplicates, so two hosts reached by the same viewer would leave fewer than
        // six entries.
        seen.insert(h->read(1));
    }
    EXPECT_EQ(seen.size(), 6u) << "every paired viewer reaches a different host";
}

TEST(RelayServer, ParkedHostThatLeftIsNeverHandedOut) {
    // sendBytes keeps the connection open, but a parked host that speaks before GO must be treated
    // like one that has left.
    enum class Leave { close, halfClose, reset, sendBytes };
    const std::vector<std::pair<Leave, const char*>> ways = {
        {Leave::close, "close"}, {Leave::halfClose, "half-close"}, {Leave::reset, "reset"}, {Leave::sendBytes, "bytes"}};
    RelayProcess relay;
    for (const auto& [how, name] : ways) {
        // Either the relay sees the host go before the viewer asks, or it
        // finds both at once with the viewer's request first in line (the
        // relay is stopped while both happen).
        for (bool together : {false, true}) {
            SCOPED_TRACE(std::string(name) + (together ? ", seen together with the request" : ", seen before the request"));
            auto gone = parkHost(relay);
            // Both ports are read while the sockets are open. They identify the relay's ends of
            // the two connections in the TCP table, also after the client has closed its own.
            const int hostPort = localPortOf(gone->fd());
            const std::string host = "127.0.0.1:" + std::to_string(hostPort);
            TcpClient v(relay.port());
            const int viewerPort = localPortOf(v.fd());
            // Accepted: the relay's end of it exists and the listener's
            // queue is empty again.
            ASSERT_TRUE(waitUntil(
                [&] {
                    // Remote port 0 selects the listening socket. Without this wait the viewer
                    // could still be queued at the listener when the relay is stopped, and its
                    // request might then not be the first thing the relay finds.
                    const auto listener = tcpEntry(relay.port(), 0);
                    return tcpEntry(relay.port(), viewerPort) && listener && listener->receiveQueue == 0;
                },
                5s))
                << "the relay did not accept the viewer";
            if (together) {
                ::kill(relay.pid(), SIGSTOP);
                // The kernel goes on receiving for a stopped process, so the request lands in the
                // relay's socket buffer. It is sent and confirmed there before the host leaves,
                // which gives the order this variant needs.
                ASSERT_TRUE(v.send("VIEW 123456789\n"));
                ASSERT_TRUE(waitUntil(
                    [&] {
                        const auto e = tcpEntry(relay.port(), viewerPort);
                        return e && e->receiveQueue > 0;
                    },
                    5s))
                    << "the request did not reach the stopped relay's socket";
            }
            switch (how) {
            case Leave::close: gone->close(); break;
            case Leave::halfClose: gone->shutdownWrite(); break;
            case Leave::reset: gone->reset(); break;
            case Leave::sendBytes: gone->send("unexpected"); break;
            }
            if (together) {
                // The relay's end of the host's connection holds what the
                // host did: its FIN, its bytes, or (after a reset) it is gone.
                ASSERT_TRUE(waitUntil(
                    [&] {
                        const auto e = tcpEntry(relay.port(), hostPort);
                        return !e || e->state != TcpEntry::established || e->receiveQueue > 0;
                    },
                    5s))
                    << "the host's leaving did not reach the stopped relay's socket";
                ::kill(relay.pid(), SIGCONT);
            } else {
                // The relay may log the departure as a close or as a refusal, depending on how the
                // host left; either will do.
                ASSERT_TRUE(waitUntil([&] { return relay.count("closed " + host) + relay.count("refused " + host) > 0; },
                                      10s))
                    << "the relay did not see the host go\n"
                    << relay.log();
                ASSERT_TRUE(v.send("VIEW 123456789\n"));
            }
            EXPECT_EQ(v.readLine(), "OFFLINE\n");
            // Where the client's descriptor is still open, the relay must end the connection
            // without ever having sent GO. Any end except a timeout is accepted.
            if (gone->fd() >= 0) {
                std::string got;
                EXPECT_NE(gone->waitEnd(5s, &got), End::timeout);
                EXPECT_EQ(got.find("GO"), std::string::npos) << got;
            }

            // A live host queued behind a dead one is taken instead.
            auto dead = parkHost(relay);
            auto live = parkHost(relay);
            // Nothing waits for the relay to notice the reset, so the dead host may still head the
            // queue when the next viewer asks.
            dead->reset();
            // This also takes the live host out of the queue. If it stayed, the viewer of the next
            // round would get OK where OFFLINE is expected.
            auto v2 = viewerFor(relay);
            EXPECT_EQ(live->readLine(), "GO\n");
            ASSERT_TRUE(v2->send("x"));
            EXPECT_EQ(live->read(1), "x");
        }
    }
}

TEST(RelayServer, BytesCrossUnchangedBothWays) {
    RelayProcess relay;
    auto h = parkHost(relay);
    auto v = viewerFor(relay);
    ASSERT_EQ(h->readLine(), "GO\n");

    // The two directions differ in size and seed, so swapped streams or swapped totals in the log
    // would show.
    const std::string toViewer = randomBytes(6 << 20, 1);
    const std::string toHost = randomBytes(5 << 20, 2);
    std::string atViewer;
    std::string atHost;
    // Both writers and both readers run at once. Writing everything before reading could block for
    // good once the buffers on the way are full.
    std::thread hw([&] { h->send(toViewer); });
    std::thread vw([&] { v->send(toHost); });
    std::thread hr([&] { atHost = h->read(toHost.size(), 30s); });
    atViewer = v->read(toViewer.size(), 30s);
    hw.join();
    vw.join();
    hr.join();
    EXPECT_EQ(atViewer.size(), toViewer.size());
    // Comparing digests keeps a failure message short; comparing the strings would print
    // megabytes.
    EXPECT_EQ(sha256(atViewer), sha256(toViewer));
    EXPECT_EQ(atHost.size(), toHost.size());
    EXPECT_EQ(sha256(atHost), sha256(toHost));

    // One side closing ends the other.
    h->close();
    EXPECT_EQ(v->waitEnd(), End::closed);
    // The log must have this line before it is searched for the totals: 6291456 bytes to the
    // viewer and 5242880 to the host.
    EXPECT_TRUE(relay.waitFor("ended 123456789"));
    EXPECT_NE(relay.log().find(std::to_string(toViewer.size()) + " bytes to the viewer, " +
                               std::to_string(toHost.size()) + " bytes to the host"),
              std::string::npos)
        << relay.log();
}

TEST(RelayServer, DeliversWhatItHoldsBeforeClosingTheOtherSide) {
    RelayProcess relay;
    auto h = parkHost(relay);
    auto v = viewerFor(relay);
    ASSERT_EQ(h->readLine(), "GO\n");
    const std::string last = randomBytes(3 << 20, 3);
    std::atomic<bool> hostGone{false};
    // Between here and the join the checks are EXPECT, not ASSERT: returning early would destroy a
    // joinable thread, which terminates the program.
    std::thread w([&] {
        h->send(last);
        h->close();  // gone before the viewer has read anything
        hostGone = true;
    });
    // The buffers on the way hold all of it: the host has written it and
    // closed before the viewer reads a byte.
    EXPECT_TRUE(waitUntil([&] { return hostGone.load(); }, 20s)) << "the host could not write all and close";
    std::string got;
    // Reading comes before the join. If the host was stuck in send, this drains the buffers and
    // lets the writer finish, whereas joining first would hang.
    EXPECT_EQ(v->waitEnd(20s, &got), End::closed);
    w.join();
    EXPECT_EQ(got.size(), last.size());
    EXPECT_EQ(sha256(got), sha256(last));

    // And the other way round.
    auto h2 = parkHost(relay);
    auto v2 = viewerFor(relay);
    ASSERT_EQ(h2->readLine(), "GO\n");
    ASSERT_TRUE(v2->send("last words"));
    v2->close();
    std::string got2;
    EXPECT_EQ(h2->waitEnd(5s, &got2), End::closed);
    EXPECT_EQ(got2, "last words");
}

TEST(RelayServer, ViewerThatNeverReadsHoldsUpOnlyItsOwnHost) {
    RelayProcess relay;
    auto h = parkHost(relay);
    auto v = viewerFor(relay);
    ASSERT_EQ(h->readLine(), "GO\n");

    // The host writes until the relay stops taking bytes for a whole second.
    const int fl = ::fcntl(h->fd(), F_GETFL);
    ::fcntl(h->fd(), F_SETFL, fl | O_NONBLOCK);
    const std::string chunk = randomBytes(1 << 16, 4);
    // 512 MiB, far more than the buffers on the way should hold. Reaching it means that the relay
    // took data without end.
    constexpr std::size_t kCeiling = 512u << 20;
    std::size_t written = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    // The clock restarts with every successful write, so the loop ends after one second without
    // progress, not one second in total.
    while (written < kCeiling && std::chrono::steady_clock::now() - lastProgress < 1s) {
        // The socket is non-blocking, so a write may take part of the chunk; the returned count is
        // added up, not the chunk size. MSG_NOSIGNAL turns a closed connection into an error
        // instead of a SIGPIPE that would kill the test program.
        const ssize_t n = ::send(h->fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_LT(written, kCeiling) << "the relay kept reading from the host although the viewer read nothing";
    ::fcntl(h->fd(), F_SETFL, fl);

    expectServes(relay);  // others are served meanwhile

    // Everything written arrives once the viewer reads, and the host's
    // writes flow again.
    const std::string got = v->read(written, 30s);
    // Partial writes restart at the beginning of the chunk, so the stream is no plain repetition
    // of it; the length alone is compared.
    EXPECT_EQ(got.size(), written);
    ASSERT_TRUE(h->send("more"));
    EXPECT_EQ(v->read(4), "more");
}

TEST(RelayServer, GarbageDoesNotStopIt) {
    RelayProcess relay;
    std::atomic<bool> run{true};
    std::vector<std::thread> spammers;
    std::atomic<int> sent{0};
    std::atomic<int> refusals{0};
    for (int t = 0; t < 3; ++t)
        spammers.emplace_back([&, t] {
            // Each thread stops after 200 connections even if the pairings below take longer.
            for (std::uint32_t i = 0; run && i < 200; ++i) {
                // Long enough to hold a line feed or to be over the line limit.
                TcpClient g(relay.port());
                // Lengths run from 300 to 499. Seeds are 1000 apart between threads and i stays
                // below 200, so no two connections send the same data: thread 2 at i = 5 uses seed
                // 2005.
                g.send(randomBytes(300 + i % 400, 1000u * static_cast<std::uint32_t>(t) + i));
                ++sent;
                std::string got;
                g.waitEnd(5s, &got);
                if (got.starts_with("ERR ")) ++refusals;
            }
        });
    // Eight fixed digits and one from the counter give valid nine-digit IDs, a new one for each
    // pairing.
    for (int i = 0; i < 5; ++i) expectServes(relay, "40000000" + std::to_string(i));
    run = false;
    for (auto& t : spammers) t.join();
    // Without this, zero connections and zero refusals would satisfy the next check.
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(refusals.load(), sent.load());
    expectServes(relay);
}

TEST(RelayServer, EndlessLineIsCutOff) {
    RelayProcess relay;
    TcpClient e(relay.port());
    std::atomic<bool> sendFailed{false};
    // The flood needs its own thread because the reply has to be read while the line is still
    // being sent.
    std::thread flood([&] {
        const std::string a(4096, 'A');
        for (int i = 0; i < 16384 && !sendFailed; ++i)  // at most 64 MiB
            if (!e.send(a)) sendFailed = true;
    });
    EXPECT_EQ(e.readLine(5s), "ERR line too long\n");
    expectServes(relay);
    flood.join();
    EXPECT_TRUE(sendFailed) << "the relay closed the flooding connection";
}

TEST(RelayServer, SilentAndHalfOpenConnectionsDoNotStopIt) {
    RelayProcess relay({"--hello-timeout", "1.5"});
    std::vector<std::unique_ptr<TcpClient>> silent;
    std::vector<std::unique_ptr<TcpClient>> partial;
    std::vector<std::unique_ptr<TcpClient>> halfClosed;
    for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<TcpClient>(relay.port()));
    for (int i = 0; i < 50; ++i) {
        partial.push_back(std::make_unique<TcpClient>(relay.port()));
        partial.back()->send("HOST 1234");
    }
    for (int i = 0; i < 20; ++i) {
        halfClosed.push_back(std::make_unique<TcpClient>(relay.port()));
        halfClosed.back()->send("VIEW 12");
        halfClosed.back()->shutdownWrite();
    }
    const auto start = std::chrono::steady_clock::now();
    expectServes(relay);
    // One second is less than the 1.5 second hello timeout, so a pairing that had to wait for the
    // idle connections to expire would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "pairing waited for the idle connections";

    // These ended their sending side in the middle of a line, so no full request can come any
    // more. Just the close is checked, not a reply.
    for (auto& c : halfClosed) EXPECT_EQ(c->waitEnd(5s), End::closed);
    for (auto* group : {&silent, &partial})
        for (auto& c : *group) {
            // An unfinished line does not count as a request: those clients time out just like the
            // ones that sent nothing.
            EXPECT_EQ(c->readLine(5s), "ERR timeout\n");
            EXPECT_EQ(c->waitEnd(5s), End::closed);
        }
    expectServes(relay, "222222222");
}

TEST(RelayServer, EnforcesItsLimits) {
    {
        RelayProcess relay({"--max-parked", "2"});
        auto a = parkHost(relay);
        auto b = parkHost(relay);
        // Not parkHost, which would wait for a "parked" line that a refused host does not get.
        TcpClient c(relay.port());
        ASSERT_TRUE(c.send("HOST 123456789\n"));
        EXPECT_EQ(c.readLine(), "ERR full\n");
        auto d = parkHost(relay, "333333333");  // other IDs are not limited by it
        // The refused third host must leave the queue as it was, so the viewer still reaches the
        // oldest one.
        auto v = viewerFor(relay);
        EXPECT_EQ(a->readLine(), "GO\n");
    }
    {
        RelayProcess relay({"--max-connections", "3"});
        TcpClient a(relay.port());
        TcpClient b(relay.port());
        TcpClient c(relay.port());
        TcpClient d(relay.port());
        // The fourth client has sent nothing, so the refusal must come on connecting and not in
        // answer to a first line.
        EXPECT_EQ(d.readLine(), "ERR busy\n");
        EXPECT_EQ(d.waitEnd(), End::closed);
        a.close();
        b.close();
        // c stays open and the pairing below needs two more connections, which makes exactly
        // three. It must not start until the relay has seen both closes, or it could be refused as
        // busy.
        ASSERT_TRUE(relay.waitFor("closed 127.0.0.1:", 2));
        expectServes(relay);
    }
}

TEST(RelayServer, StopsCleanlyOnSigterm) {
    RelayProcess relay;
    auto parked = parkHost(relay);
    auto h = parkHost(relay, "444444444");
    auto v = viewerFor(relay, "444444444");
    TcpClient idle(relay.port());
    EXPECT_EQ(relay.stop(5s), 0) << relay.log();
    EXPECT_NE(relay.log().find("stopping on SIGTERM"), std::string::npos);
    // The four are the parked host, the paired host and viewer, and the idle client that never
    // sent a line.
    EXPECT_NE(relay.log().find("stopped; closed 4 connections"), std::string::npos) << relay.log();
    for (TcpClient* c : {parked.get(), v.get(), &idle}) EXPECT_NE(c->waitEnd(2s), End::timeout);
}

TEST(RelayServer, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0},
        {{"--port", "7771"}, 2},
        {{"--listen"}, 2},
        {{"--listen", "127.0.0.1:70000"}, 2},
        {{"--listen", "[::1]:x"}, 2},
        {{"--hello-timeout", "0"}, 2},
        {{"--hello-timeout", "abc"}, 2},
        {{"--drain-timeout=-1"}, 2},
        {{"--max-parked", "0"}, 2},
        {{"--max-connections", "1e6"}, 2},
        {{"--pipe-size", "100"}, 2},
        {{"--listen", "256.1.1.1:0"}, 1},
        {{"--proxy-from"}, 2},
        {{"--proxy-from", ""}, 2},
        {{"--proxy-from", "front.example"}, 2},
        {{"--proxy-from", "10.0.0.1:80"}, 2},
        {{"--proxy-from", "10.0.0.1,"}, 2},
        {{"--proxy-from", "10.0.0.0/24"}, 2},
        {{"--proxy-from", "10.0.0.1,[::1]", "--proxy-from=fe80::2", "--help"}, 0},
        {{"--state"}, 2},
        {{"--state="}, 2},
        {{"--state", "/nonexistent-dir/claims", "--listen", "256.1.1.1:0"}, 1},
        {{"--max-per-source", "-1"}, 2},
        {{"--max-parked-per-source", "x"}, 2},
        {{"--max-viewers-per-source"}, 2},
        {{"--max-per-source", "0", "--max-parked-per-source=0", "--max-viewers-per-source", "0", "--help"}, 0},
    };
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/morvask-relay-cli-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv{relayBinary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const pid_t pid = spawnLogged(argv, tmpl);
        const int status = waitExit(pid, 5s);
        // -1 means that the relay did not exit in time, as when it accepts arguments it should
        // reject. It is killed and reaped so that it does not outlive the test, and -1 then fails
        // the comparison below.
        if (status == -1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(status, c.status);
    }

    // A port that is taken is an error at start, not a silent exit.
    RelayProcess first;
    // first is still running and holds this port, so the second relay cannot listen on it.
    const pid_t pid = spawnLogged({relayBinary(), "--listen", "127.0.0.1:" + std::to_string(first.port())}, tmpl);
    const int status = waitExit(pid, 5s);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 1);
    std::remove(tmpl);
}
