// The viewer's relay request, against a relay played by the test and against
// the real morvask-relay.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/relay_client.h"
#include "tests/support/fake_relay.h"
#include "tests/support/relay_process.h"

using namespace morvask;
using namespace morvask::test;
using namespace std::chrono_literals;

namespace {

// Holds one of two results: the socket when relayRequest returned, the error when it threw a
// ConnectionError. Another exception type is kept by the future and thrown from get().
struct Outcome {
    std::shared_ptr<Sock> sock;
    std::optional<ConnectionError> error;
};

// relayRequest blocks until the relay answers, and the test plays the relay, so the request needs
// a thread of its own. Without launch::async it could be deferred until get(), and accept() would
// wait for a connection nobody makes. The strings are captured by copy since callers pass
// temporaries. The future's destructor waits for the thread, so a test that stops early still ends
// only after the request does.
std::future<Outcome> requestAsync(const std::string& address, const std::string& target) {
    return std::async(std::launch::async, [=] {
        Outcome o;
        try {
            o.sock = relayRequest(address, target);
        } catch (const ConnectionError& e) {
            o.error = e;
        }
        return o;
    });
}

}  // namespace

TEST(RelayRequest, SendsTheIdWithoutSpaces) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"123 456 789", "VIEW 123456789\n"},
        {"123456789", "VIEW 123456789\n"},
        {" 12 3456 789 ", "VIEW 123456789\n"},
        {"ab c", "VIEW abc\n"},  // nothing but spaces is changed, nothing is checked
    };
    FakeRelay relay;
    for (const auto& [target, line] : cases) {
        SCOPED_TRACE(target);
        auto result = requestAsync(relay.address(), target);
        auto c = relay.accept();
        ASSERT_TRUE(c);
        // Reads just the expected number of bytes, so that anything sent beyond the line is left
        // for the quiet check.
        EXPECT_EQ(c->read(line.size()), line);
        EXPECT_TRUE(c->quiet(100ms)) << "nothing follows the line";
        c->send("OK\n");
        Outcome o = result.get();
        ASSERT_TRUE(o.sock);
        o.sock->close();
    }
}

TEST(RelayRequest, AcceptsExactlyOk) {
    struct Case {
        std::string reply;
        bool paired;
    };
    // Carriage returns are dropped wherever they stand, so "\rO\rK\r\n" becomes OK. Spaces and
    // letter case count, so "OK \n" and "ok\n" are refused.
    const std::vector<Case> cases = {
        {"OK\n", true},       {"OK\r\n", true},        {"\rO\rK\r\n", true}, {"ok\n", false}, {"Ok\n", false},
        {"OK \n", false},     {" OK\n", false},        {"OKAY\n", false},   {"\n", false},   {"GO\n", false},
        {"OFFLINE\n", false}, {"ERR bad id\n", false},
    };
    FakeRelay relay;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        auto result = requestAsync(relay.address(), "123456789");
        auto conn = relay.accept();
        ASSERT_TRUE(conn);
        // Fifteen bytes are the whole request: "VIEW " is 5, the id 9, the line end 1.
        conn->read(15);
        // The reply and the host's bytes go out together, so a request that read past the line end
        // would lose the start of the host's data.
        conn->send(c.reply + "host bytes");
        Outcome o = result.get();
        if (c.paired) {
            ASSERT_TRUE(o.sock);
            // The same connection now leads to the host; nothing was eaten.
            EXPECT_EQ(o.sock->readExact(10), Bytes({'h', 'o', 's', 't', ' ', 'b', 'y', 't', 'e', 's'}));
            o.sock->writeAll(Bytes{'!'});
            EXPECT_EQ(conn->read(1), "!");
            o.sock->close();
        } else {
            ASSERT_TRUE(o.error);
            // A reply line other than OK gives hostOffline, whatever it says, even "ERR bad id".
            EXPECT_EQ(*o.error, ConnectionError(ConnectionFault::hostOffline));
            // The request closed its connection.
            EXPECT_EQ(conn->waitEnd(), TcpClient::End::closed);
        }
    }
}

TEST(RelayRequest, RelayThatClosesOrRamblesIsEofOrBad) {
    FakeRelay relay;
    {
        auto result = requestAsync(relay.address(), "123456789");
        auto c = relay.accept();
        ASSERT_TRUE(c);
        c->read(15);
        c->close();
        Outcome o = result.get();
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ConnectionError::closed());
    }
    {
        auto result = requestAsync(relay.address(), "123456789");
        auto c = relay.accept();
        ASSERT_TRUE(c);
        c->read(15);
        // No line end is sent and the connection stays open, so only the amount of data can end
        // the request.
        c->send(std::string(129, 'X'));
        Outcome o = result.get();
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, ConnectionError::badData());
        EXPECT_EQ(c->waitEnd(), TcpClient::End::closed);
    }
}

TEST(RelayRequest, SilentRelayEndsAfterFifteenSeconds) {
    FakeRelay relay;
    const auto start = std::chrono::steady_clock::now();
    auto result = requestAsync(relay.address(), "123456789");
    auto c = relay.accept();
    ASSERT_TRUE(c);
    // The 25 s limit makes a late result fail the test. The connection c has to stay open until
    // then, because closing it gives the same error much sooner.
    ASSERT_EQ(result.wait_for(25s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    Outcome o = result.get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, ConnectionError::closed());
    // The clock started before the request did, so connecting is included; the range around 15 s
    // leaves room for a slow machine.
    EXPECT_GE(took, 14s);
    EXPECT_LE(took, 20s);
}

TEST(RelayRequest, UnreachableRelayGivesTheConnectError) {
    int port = 0;
    {
        // The inner block destroys the probe and so frees its port, while the number is kept for
        // the request.
        FakeRelay probe;  // a port that was free a moment ago and is closed now
        port = probe.port();
    }
    try {
        // Called directly, without a second thread, because no relay has to be played here.
        relayRequest("127.0.0.1:" + std::to_string(port), "123456789");
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotConnect("127.0.0.1", port));
    }
    try {
        // The .invalid domain is reserved and does not resolve. The expected error names the host
        // without its port.
        relayRequest("no-such-host.invalid:7771", "123456789");
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError::cannotResolve("no-such-host.invalid"));
    }
}

TEST(RelayRequest, AddressWithoutPortUsesTheRelayPort) {
    // Held in an optional so that a failure to open the fixed port can be caught and turned into a
    // skip, while the relay itself lives on to the end of the test.
    std::optional<FakeRelay> relay;
    try {
        relay.emplace(7771);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 7771 is in use on this machine";
    }
    auto result = requestAsync("127.0.0.1", "123456789");
    auto c = relay->accept();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->read(15), "VIEW 123456789\n");
    c->send("OK\n");
    Outcome o = result.get();
    ASSERT_TRUE(o.sock);
    o.sock->close();
}

TEST(RelayRequest, ThroughTheRealRelay) {
    RelayProcess relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    try {
        relayRequest(address, "123 456 789");
        ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e, ConnectionError(ConnectionFault::hostOffline));
    }

    TcpClient host(relay.port());
    ASSERT_TRUE(host.send("HOST 123456789\n"));
    // The request may start only when the host is parked; before that, the relay answers OFFLINE,
    // as the first request showed.
    ASSERT_TRUE(relay.waitFor("parked 123456789"));
    auto sock = relayRequest(address, "123 456 789");
    EXPECT_EQ(host.readLine(), "GO\n");
    sock->writeLine("hello host");
    EXPECT_EQ(host.readLine(), "hello host\n");
    host.send("hello viewer\n");
    // The socket's readLine drops the line end, whereas the test client's readLine above keeps it.
    EXPECT_EQ(sock->readLine(), "hello viewer");
    sock->close();
}
