// The relay behind a load balancer: the PROXY protocol header parser as a
// table of cases, and the real morvask-relay with --proxy-from on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/client_address.h"
#include "relay/proxy_header.h"
#include "tests/support/relay_process.h"
#include "tests/support/relay_claim_client.h"
#include "tests/support/tcp_client.h"

using namespace morvask::relay;
using namespace morvask::test;
using namespace std::chrono_literals;
using Status = ProxyHeader::Status;

namespace {

// Takes ints so that values such as 0xFF can be listed without a narrowing error; the cast keeps
// the low eight bits. Appending one char at a time also keeps zero bytes, which a string literal
// converted to std::string would end at.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// The fifth byte is zero, so this has to be built from numbers. It must stay above kV2Viewer:
// globals in one file are initialised in the order they are written, and v2() reads this one while
// kV2Viewer is being built.
const std::string kSig = bytes({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: command/version byte, family/transport byte, body.
std::string v2(int verCmd, int famProto, const std::string& body) {
    // The two length bytes count only the body, high byte first. A 12-byte body gives 00 0C, a
    // 216-byte body 00 D8, so the whole header is 16 bytes plus the body.
    return kSig + bytes({verCmd, famProto, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}

// The layout is source address in bytes 0-3, destination in 4-7, then both ports with the high
// byte first. Port 40000 is 0x9C40, so b[8] is 9C and b[9] is 40.
std::string v4Body(const char* src, int sport, const char* dst, int dport) {
    std::string b(12, '\0');
    ::inet_pton(AF_INET, src, b.data());
    ::inet_pton(AF_INET, dst, b.data() + 4);
    b[8] = static_cast<char>(sport >> 8);
    b[9] = static_cast<char>(sport & 0xFF);
    b[10] = static_cast<char>(dport >> 8);
    b[11] = static_cast<char>(dport & 0xFF);
    return b;
}

// Same order as v4Body with 16-byte addresses, which puts the ports at offset 32. Port 4444 is
// 0x115C, stored as 11 5C.
std::string v6Body(const char* src, int sport, const char* dst, int dport) {
    std::string b(36, '\0');
    ::inet_pton(AF_INET6, src, b.data());
    ::inet_pton(AF_INET6, dst, b.data() + 16);
    b[32] = static_cast<char>(sport >> 8);
    b[33] = static_cast<char>(sport & 0xFF);
    b[34] = static_cast<char>(dport >> 8);
    b[35] = static_cast<char>(dport & 0xFF);
    return b;
}

// Passes the size along with the pointer, so zero bytes inside a header are seen by the parser.
// Callers hand in temporaries and use the result after the bytes are gone, so nothing in a
// ProxyHeader may point into its input.
ProxyHeader parse(const std::string& s) {
    return parseProxyHeader({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Gives the table one text to compare for both outcomes: "none" stands for a header that was read
// without yielding a client address.
std::string sourceText(const ProxyHeader& h) { return h.source ? h.source->text() : "none"; }

// A client whose connection comes from the given loopback address.
TcpClient connectFrom(const char* source, int port) {
    // SOCK_CLOEXEC keeps the descriptor out of programs started later by exec; an inherited copy
    // would hold the connection open after this side closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding before connecting is what fixes the source address. The port in "from" stays zero,
    // so the kernel picks a free one. A failed step stops the chain before the next call.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error(std::string("cannot connect from ") + source);
    return TcpClient::adopt(fd);
}

const std::string kV1Host = "PROXY TCP4 192.0.2.7 198.51.100.1 51234 7771\r\n";
// Goes with kV1Host so that the host and the viewer of a pair use different header versions and
// address families, and their addresses can't be mistaken for one another in the log.
const std::string kV2Viewer = v2(0x21, 0x21, v6Body("2001:db8::9", 4444, "2001:db8::1", 7771));

}  // namespace

// Puts a request behind each header, checks where the parser stops, then feeds it every proper
// prefix of the header. A prefix must be incomplete: accepting it would cut the header short,
// refusing it would drop a client whose header arrives in pieces.
TEST(ProxyHeader, CompleteHeadersNameTheClient) {
    struct Case {
        const char* what;
        std::string header;
        std::string source;  // "none": the header names no client
    };
    // In version 2 the high half of the first byte is the version and the low half the command, 1
    // for PROXY and 0 for LOCAL. The second byte holds family and transport, so 0x11 is IPv4 over
    // TCP and 0x21 is IPv6 over TCP. The longest version 1 line here has 104 bytes, under the
    // limit of 107 that the malformed cases test.
    const std::vector<Case> cases = {
        {"v1 TCP4", kV1Host, "192.0.2.7:51234"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 443 7771\r\n", "[2001:db8::7]:443"},
        {"v1 port 0 and 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 0 65535\r\n", "10.0.0.1:0"},
        {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", "none"},
        {"v1 UNKNOWN with anything after it", "PROXY UNKNOWN ffff:: 1.2.3.4 1 2\r\n", "none"},
        {"v1 at its longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v2 PROXY TCP/IPv4", v2(0x21, 0x11, v4Body("203.0.113.5", 40000, "10.0.0.1", 7771)), "203.0.113.5:40000"},
        {"v2 PROXY TCP/IPv6", kV2Viewer, "[2001:db8::9]:4444"},
        {"v2 IPv4-mapped IPv6 is shown as IPv4", v2(0x21, 0x21, v6Body("::ffff:192.0.2.8", 5, "::1", 7771)), "192.0.2.8:5"},
        {"v2 with extensions after the addresses",
         v2(0x21, 0x11, v4Body("203.0.113.6", 1, "10.0.0.1", 7771) + bytes({0x04, 0x00, 0x04, 1, 2, 3, 4})), "203.0.113.6:1"},
        {"v2 LOCAL (a health check)", v2(0x20, 0x00, ""), "none"},
        {"v2 LOCAL with an address block", v2(0x20, 0x11, v4Body("1.2.3.4", 1, "5.6.7.8", 2)), "none"},
        {"v2 PROXY, family unspecified", v2(0x21, 0x00, ""), "none"},
        {"v2 PROXY over AF_UNIX", v2(0x21, 0x31, std::string(216, 'x')), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProxyHeader h = parse(c.header + "HOST 123456789\n");
        // Stops the test here on failure, since length and source mean little without a complete
        // header. The problem text can be null and is replaced before it is printed.
        ASSERT_EQ(h.status, Status::complete) << (h.problem ? h.problem : "");
        // The length covers extensions too: the case with seven extension bytes has a body of 12 +
        // 7 = 19 and must report 16 + 19 = 35.
        EXPECT_EQ(h.length, c.header.size()) << "exactly the header is taken, the request stays";
        EXPECT_EQ(sourceText(h), c.source);
        // Every shorter piece of it is worth waiting for, never accepted
        // or refused early.
        for (std::size_t n = 1; n < c.header.size(); ++n)
            ASSERT_EQ(parse(c.header.substr(0, n)).status, Status::incomplete) << "first " << n << " bytes";
    }
}

// These inputs must end as malformed and not as incomplete, because incomplete tells the caller to
// wait for more bytes, and no further bytes could repair them.
TEST(ProxyHeader, MalformedHeadersAreRefused) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The short address blocks announce their true length, so no byte is outstanding; they fail
    // because the family needs more, 12 bytes for IPv4, 36 for IPv6, 216 for AF_UNIX. The endless
    // line has 14 + 100 = 114 bytes and no line end. The last case sends only 16 bytes but
    // announces 65535, so it must be refused on the length alone. The NUL case gives its size
    // because the literal would otherwise end at the zero byte.
    const std::vector<Case> cases = {
        // Not a PROXY header at all.
        {"the client's own request", "HOST 123456789\n"},
        {"an HTTP request", "GET / HTTP/1.1\r\n"},
        {"lower-case verb", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"v2 signature with one byte wrong", kSig.substr(0, 7) + "X" + kSig.substr(8) + bytes({0x21, 0x11, 0, 12})},
        // Version 1 lines that break the format.
        {"line feed without carriage return", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
        {"stray carriage return", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n"},
        {"two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
        {"unknown protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"UNKNOWN glued to more", "PROXY UNKNOWNX\r\n"},
        {"a field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
        {"a field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
        {"IPv6 address for TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
        {"IPv4 address for TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"octet over 255", "PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n"},
        {"host name", "PROXY TCP4 localhost 5.6.7.8 1 2\r\n"},
        {"port over 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
        {"port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n"},
        {"signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n"},
        {"NUL inside", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 34)},
        {"no line end within 107 bytes", "PROXY UNKNOWN " + std::string(100, 'a')},
        // Version 2 headers that break the format.
        {"v2 version 1", v2(0x11, 0x11, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 version 3", v2(0x31, 0x11, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 unknown command", v2(0x22, 0x11, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 unknown family", v2(0x21, 0x41, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 unknown transport", v2(0x21, 0x13, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 UDP", v2(0x21, 0x12, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 IPv4 block cut short", v2(0x21, 0x11, std::string(11, '\0'))},
        {"v2 IPv6 block cut short", v2(0x21, 0x21, v4Body("1.2.3.4", 1, "5.6.7.8", 2))},
        {"v2 AF_UNIX block cut short", v2(0x21, 0x31, std::string(100, 'x'))},
        {"v2 longer than the relay takes", kSig + bytes({0x21, 0x11, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProxyHeader h = parse(c.bytes);
        EXPECT_EQ(h.status, Status::malformed);
        EXPECT_NE(h.problem, nullptr);
    }
}

TEST(ClientAddressTest, TrustedAddressesMatchWhateverTheListenerFamily) {
    const auto v4 = parseHostAddress("127.0.0.1");
    const auto mapped = parseHostAddress("::ffff:127.0.0.1");
    const auto bracketed = parseHostAddress("[::1]");
    // The optionals are dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(v4 && mapped && bracketed);
    EXPECT_TRUE(v4->sameHost(*mapped)) << "a dual-stack listener sees IPv4 clients as mapped IPv6";
    EXPECT_TRUE(bracketed->sameHost(*parseHostAddress("::1")));
    EXPECT_FALSE(v4->sameHost(*parseHostAddress("127.0.0.2")));
    EXPECT_FALSE(bracketed->sameHost(*parseHostAddress("::2")));
    // The two loopback addresses are different hosts: only the mapped form of an IPv4 address
    // equals it, not an IPv6 address with the same role.
    EXPECT_FALSE(v4->sameHost(*bracketed));

    // Takes the other way to an address, from a socket structure instead of text, as a dual-stack
    // listener would report an IPv4 client. The port goes in network byte order and must come out
    // as 4242.
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(4242);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
    const auto fromSocket = addressOf(reinterpret_cast<sockaddr*>(&sa));
    ASSERT_TRUE(fromSocket);
    // sameHost leaves the port out: this address has port 4242, while v4 was parsed from text
    // without one.
    EXPECT_TRUE(fromSocket->sameHost(*v4));
    EXPECT_EQ(fromSocket->text(), "127.0.0.1:4242");

    // The text has to be one bare address, with both brackets or none. A port, a network suffix or
    // a leading space makes the whole text invalid instead of being cut off.
    for (const char* bad : {"", "localhost", "1.2.3.4:80", "1.2.3", "[::1", "::1]", "10.0.0.0/8", " 1.2.3.4"})
        EXPECT_FALSE(parseHostAddress(bad)) << bad;
}

TEST(RelayBehindProxy, LogsTheClientsTheHeadersNameAndJoinsThem) {
    RelayProcess relay({"--proxy-from", "127.0.0.1"});
    TcpClient h(relay.port());
    // The header and the request in separate pieces, as they may arrive.
    ASSERT_TRUE(h.send(kV1Host.substr(0, 20)));
    ASSERT_TRUE(h.quiet(100ms));
    ASSERT_TRUE(h.send(kV1Host.substr(20)));
    // A complete header is not yet a request, so the relay stays silent and goes on waiting for
    // the line.
    ASSERT_TRUE(h.quiet(100ms));
    ASSERT_TRUE(h.send("HOST 123456789\n"));
    // The viewer may only connect once the host is parked; a VIEW that came first would be
    // answered with OFFLINE.
    ASSERT_TRUE(relay.waitFor("parked 123456789 from 192.0.2.7:51234")) << relay.log();

    TcpClient v(relay.port());
    // Header, request and payload go out in one send, so the relay has to find both borders inside
    // what it reads and keep the rest for the host.
    ASSERT_TRUE(v.send(kV2Viewer + "VIEW 123456789\n" + "early bytes"));
    EXPECT_EQ(v.readLine(), "OK\n");
    // GO has to reach the host before the viewer's bytes, or the host could not tell the relay's
    // line from the payload.
    EXPECT_EQ(h.readLine(), "GO\n");
    EXPECT_EQ(h.read(11), "early bytes") << "bytes behind the request reach the host, the header does not";
    ASSERT_TRUE(h.send("from host"));
    EXPECT_EQ(v.read(9), "from host");
    EXPECT_TRUE(relay.waitFor("paired 123456789: host 192.0.2.7:51234, viewer [2001:db8::9]:4444")) << relay.log();

    // A host parked with the keyed line is told the viewer's address as the
    // header named it.
    const auto key = morvask::MachineKey::generate();
    TcpClient k(relay.port());
    ASSERT_TRUE(k.send(kV1Host));
    ASSERT_TRUE(claimId(k, "234567891", *key));
    ASSERT_TRUE(relay.waitFor("parked 234567891 from 192.0.2.7:51234")) << relay.log();
    TcpClient kv(relay.port());
    ASSERT_TRUE(kv.send(kV2Viewer + "VIEW 234567891\n"));
    EXPECT_EQ(kv.readLine(), "OK\n");
    // The keyed host gets the bare address, without the brackets and port that the log shows.
    EXPECT_EQ(k.readLine(), "GO 2001:db8::9\n");

    // A LOCAL header (the proxy speaking for itself) leaves the proxy's own
    // address in the log.
    TcpClient local(relay.port());
    ASSERT_TRUE(local.send(v2(0x20, 0x00, "") + "VIEW 555555555\n"));
    // Nobody is parked under this id, so the request is refused, and the refusal writes the log
    // line checked next. That text stops at the colon because the port is chosen by the kernel.
    EXPECT_EQ(local.readLine(), "OFFLINE\n");
    EXPECT_TRUE(relay.waitFor("refused 127.0.0.1:")) << relay.log();
}

TEST(RelayBehindProxy, RefusesUntrustedAndMalformedAndServesTheOthers) {
    RelayProcess relay({"--proxy-from", "127.0.0.1"});
    // Runs a complete pairing through the proxy path and sends data across it. The id must not be
    // parked already, and the host has to be parked before the viewer asks for it.
    auto servesThroughProxy = [&](const std::string& id) {
        TcpClient h(relay.port());
        EXPECT_TRUE(h.send(kV1Host + "HOST " + id + "\n"));
        EXPECT_TRUE(relay.waitFor("parked " + id)) << relay.log();
        TcpClient v(relay.port());
        EXPECT_TRUE(v.send(kV2Viewer + "VIEW " + id + "\n"));
        EXPECT_EQ(v.readLine(), "OK\n");
        EXPECT_EQ(h.readLine(), "GO\n");
        EXPECT_TRUE(v.send("ping"));
        EXPECT_EQ(h.read(4), "ping");
    };

    // Held open while the others are refused and served.
    TcpClient parked(relay.port());
    ASSERT_TRUE(parked.send(kV1Host + "HOST 111111111\n"));
    ASSERT_TRUE(relay.waitFor("parked 111111111"));

    // The field "logged" is only the start of the expected text, since the client's port or the
    // end of the reason may follow it.
    struct Case {
        const char* what;
        const char* source;
        std::string bytes;
        std::string reply;
        std::string logged;
    };
    // The untrusted client that sends nothing must still get its reply, so the address is judged
    // before any byte is awaited. Two untrusted or headerless requests ask for 111111111, the host
    // parked above; letting one through would send GO to that host. The 64 KiB case delivers only
    // 2000 bytes, so it is the announced length that gets refused.
    const std::vector<Case> cases = {
        {"valid header from an untrusted address", "127.0.0.2", kV1Host + "HOST 222222222\n", "ERR forbidden\n",
         "refused 127.0.0.2:"},
        {"plain request from an untrusted address", "127.0.0.3", "VIEW 111111111\n", "ERR forbidden\n", "refused 127.0.0.3:"},
        {"untrusted address that sends nothing", "127.0.0.4", "", "ERR forbidden\n", "refused 127.0.0.4:"},
        {"trusted address without a header", "127.0.0.1", "VIEW 111111111\n", "ERR bad proxy header\n",
         "malformed PROXY header: no PROXY header"},
        {"v1 header with a bad address", "127.0.0.1", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\nVIEW 111111111\n",
         "ERR bad proxy header\n", "malformed PROXY header: bad address"},
        {"v2 header claiming 64 KiB", "127.0.0.1", kSig + bytes({0x21, 0x11, 0xFF, 0xFF}) + std::string(2000, 'x'),
         "ERR bad proxy header\n", "malformed PROXY header: binary header too long"},
        {"v1 line that never ends", "127.0.0.1", "PROXY " + std::string(300, '1'), "ERR bad proxy header\n",
         "malformed PROXY header: text header longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted before connecting, so that the wait below needs a new line and can't be
        // satisfied by an older one.
        const int before = relay.count(c.logged);
        TcpClient x = connectFrom(c.source, relay.port());
        // The relay may refuse an untrusted address before these bytes are sent, so the result of
        // the send is not checked.
        if (!c.bytes.empty()) x.send(c.bytes);
        EXPECT_EQ(x.readLine(), c.reply);
        // The end must be an orderly close even where input is left over. Closing a TCP socket
        // with unread bytes normally sends a reset, which can also destroy a reply the client has
        // not read yet.
        EXPECT_EQ(x.waitEnd(), TcpClient::End::closed);
        EXPECT_TRUE(relay.waitFor(c.logged, before + 1)) << relay.log();
    }
    EXPECT_EQ(relay.count("parked 222222222"), 0) << "an untrusted connection never parks";
    EXPECT_TRUE(parked.quiet(50ms)) << "the parked host was left alone";
    servesThroughProxy("333333333");
    TcpClient v(relay.port());
    ASSERT_TRUE(v.send(kV2Viewer + "VIEW 111111111\n"));
    EXPECT_EQ(v.readLine(), "OK\n");
    // The host parked before the refusals is still usable, and GO is the first thing it receives.
    EXPECT_EQ(parked.readLine(), "GO\n");
}

// An operator's log has no line for a proxy's health checks, however they
// end: a plain connect and close, a reset, or a LOCAL header and close.
TEST(RelayBehindProxy, HealthChecksLeaveNoLogLine) {
    for (const bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "behind a proxy" : "alone");
        // The vector type is written out on both sides because the conditional operator can't
        // choose between two bare braced lists.
        RelayProcess relay(proxied ? std::vector<std::string>{"--proxy-from", "127.0.0.1"} : std::vector<std::string>{},
                           /*verbose=*/false);
        // Ten rounds make 20 connections for the relay alone and 40 behind a proxy, so even an
        // occasional stray line would upset the count at the end.
        for (int i = 0; i < 10; ++i) {
            TcpClient a(relay.port());
            a.close();
            TcpClient b(relay.port());
            b.reset();
            if (proxied) {
                TcpClient c(relay.port());
                c.send(v2(0x20, 0x00, ""));
                c.close();
                TcpClient d(relay.port());
                d.send(v2(0x20, 0x00, ""));
                d.reset();
            }
        }
        // A refusal afterwards marks the end: everything before it is in
        // the log by then (one thread writes it in order).
        TcpClient last(relay.port());
        last.send(proxied ? kV1Host + "VIEW 999999999\n" : "VIEW 999999999\n");
        EXPECT_EQ(last.readLine(), "OFFLINE\n");
        ASSERT_TRUE(relay.waitFor("refused"));
        EXPECT_EQ(relay.count(""), 2) << "only the start and the refusal:\n" << relay.log();
        // Without a proxy the port is the kernel's choice, so the text stops at the colon; behind
        // one, the header fixes the port as well.
        EXPECT_EQ(relay.count("refused " + std::string(proxied ? "192.0.2.7:51234" : "127.0.0.1:")), 1);
    }
}

// Without --proxy-from nobody may name another client: a PROXY header is
// an unknown first line like any other.
TEST(RelayBehindProxy, WithoutTheOptionHeadersAreRefused) {
    RelayProcess relay;
    for (const std::string& header : {kV1Host, kV2Viewer}) {
        TcpClient x(relay.port());
        ASSERT_TRUE(x.send(header + "HOST 123456789\n"));
        // The version 2 signature starts with 0D 0A, so its first line is over after two bytes;
        // the version 1 header is a line of its own. Both get the general reply, not "ERR bad
        // proxy header".
        EXPECT_EQ(x.readLine(), "ERR unknown request\n");
        EXPECT_EQ(x.waitEnd(), TcpClient::End::closed);
    }
    // The HOST line behind a refused header must not be carried out, and the address the header
    // claimed must not show up in the log.
    EXPECT_EQ(relay.count("parked"), 0);
    EXPECT_EQ(relay.count("192.0.2.7"), 0) << relay.log();
    TcpClient h(relay.port());
    // The same id is then parked by a plain request, which shows that the refused attempts did not
    // occupy it.
    ASSERT_TRUE(h.send("HOST 123456789\n"));
    ASSERT_TRUE(relay.waitFor("parked 123456789 from 127.0.0.1:"));
    TcpClient v(relay.port());
    ASSERT_TRUE(v.send("VIEW 123456789\n"));
    EXPECT_EQ(v.readLine(), "OK\n");
}
