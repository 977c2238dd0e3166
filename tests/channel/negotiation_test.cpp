// The two handshake versions side by side over real loopback TCP: who speaks
// what with whom, the refusal of a downgrade, malformed v2 messages, and
// what a recording of each version gives someone who knows the password.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <future>

#include "channel/handshake_v2.h"
#include "channel/secure_channel.h"
#include "channel/spake2.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/vur1_peer.h"

using namespace morvask;
using namespace morvask::test;
using SC = SecureChannel;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes part(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// Everything still to come from a socket until the other end closes it.
Bytes drain(const std::shared_ptr<Sock>& s) {
    Bytes all;
    try {
        for (;;) all.push_back(s->readExact(1)[0]);
    } catch (const ConnectionError&) {
    }
    return all;
}

enum class HostKind { ours, vur1Only };
enum class ViewerKind { ours, oursPinned, vur1Only };
const char* name(HostKind h) { return h == HostKind::ours ? "v2 host" : "VUR1-only host"; }
const char* name(ViewerKind v) {
    return v == ViewerKind::ours ? "v2 viewer" : v == ViewerKind::oursPinned ? "pinned v2 viewer" : "VUR1-only viewer";
}

}  // namespace

// Each pair connects, and when it is keyed, a record goes each way.
TEST(Negotiation, InteroperabilityTable) {
    const std::string pw = "482915";
    struct Row {
        HostKind host;
        ViewerKind viewer;
        const char* expect;  // "v2", "VUR1", or "refused"
        // The warning our side writes to the log, empty for none: every
        // fallback to the first version, and every refusal of one.
        const char* warning;
    };
    const Row rows[] = {
        {HostKind::ours, ViewerKind::ours, "v2", ""},
        {HostKind::ours, ViewerKind::oursPinned, "v2", ""},
        {HostKind::ours, ViewerKind::vur1Only, "VUR1",
         " answered in the first handshake version (VUR1); the session falls back to it"},
        {HostKind::vur1Only, ViewerKind::ours, "VUR1",
         " offers only the first handshake version (VUR1); falling back to it"},
        {HostKind::vur1Only, ViewerKind::oursPinned, "refused",
         " offers only the first handshake version (VUR1); refused, as this host spoke SPAKE2 before"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name(row.host)) + " with " + name(row.viewer));
        StderrCapture log;
        auto p = loopbackPair();
        // Host side: the keyed channel and the version it saw, or the error.
        struct HostEnd {
            std::shared_ptr<SC> ch;
            SC::Version version = SC::Version::none;
            bool eof = false;
        };
        auto host = std::async(std::launch::async, [&] {
            HostEnd e;
            try {
                if (row.host == HostKind::ours) {
                    auto ch = std::make_shared<SC>(p.b);
                    if (ch->hostHandshake({pw, std::nullopt}) == 0) e.ch = ch;
                } else {
                    e.ch = vur1::host(p.b, pw);
                }
            } catch (const ConnectionError&) {
                e.eof = true;
            }
            if (e.ch) e.version = e.ch->version();
            return e;
        });

        std::shared_ptr<SC> viewer;
        SC::ViewerResult vr = SC::ViewerResult::failed;
        if (row.viewer == ViewerKind::vur1Only) {
            viewer = vur1::viewer(p.a, pw);
            vr = viewer ? SC::ViewerResult::ok : SC::ViewerResult::failed;
        } else {
            auto ch = std::make_shared<SC>(p.a);
            SC::ViewerOptions o;
            o.requireV2 = row.viewer == ViewerKind::oursPinned;
            vr = ch->viewerHandshake(pw, o);
            if (vr == SC::ViewerResult::ok) viewer = ch;
        }
        if (!viewer) p.a->close();  // a refusing viewer closes, as the program does
        HostEnd h = host.get();

        if (std::string(row.expect) == "refused") {
            EXPECT_EQ(vr, SC::ViewerResult::downgrade);
            EXPECT_TRUE(h.eof) << "the host must have got nothing, not even a proof";
            EXPECT_FALSE(h.ch);
        } else {
            ASSERT_EQ(vr, SC::ViewerResult::ok);
            ASSERT_TRUE(h.ch);
            const auto version = std::string(row.expect) == "v2" ? SC::Version::spake2 : SC::Version::vur1;
            if (row.host == HostKind::ours) {
                EXPECT_EQ(h.version, version);
            }
            if (row.viewer != ViewerKind::vur1Only) {
                EXPECT_EQ(viewer->version(), version);
            }
            h.ch->send(7, toBytes("ekrandan"));
            viewer->send(8, toBytes("klavyeden"));
            const auto atViewer = viewer->receive();
            const auto atHost = h.ch->receive();
            EXPECT_EQ(atViewer.type, 7);
            EXPECT_EQ(toString(atViewer.payload), "ekrandan");
            EXPECT_EQ(atHost.type, 8);
            EXPECT_EQ(toString(atHost.payload), "klavyeden");
        }
        p.a->close();
        p.b->close();
        const auto warnings = log.lines(": warning [handshake] ");
        if (*row.warning) {
            ASSERT_EQ(warnings.size(), 1u) << log.text();
            EXPECT_NE(warnings[0].find(std::string(row.warning)), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(" at 127.0.0.1:"), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << log.text();
        }
    }
}

// The user says no to the first version: nothing is sent, and the log says
// why the connection went no further.
TEST(Negotiation, DeclinedFallbackIsLogged) {
    auto p = loopbackPair();
    auto host = std::async(std::launch::async, [&] {
        try {
            return vur1::host(p.b, "482915") != nullptr;
        } catch (const ConnectionError&) {
            return false;
        }
    });
    StderrCapture log;
    SC ch(p.a);
    SC::ViewerOptions o;
    o.allowVur1 = [] { return false; };
    EXPECT_EQ(ch.viewerHandshake("482915", o), SC::ViewerResult::declined);
    p.a->close();
    EXPECT_FALSE(host.get());
    const auto warnings = log.lines(": warning [handshake] the host at 127.0.0.1:");
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("offers only the first handshake version (VUR1); the user declined it"),
              std::string::npos)
        << warnings[0];
}

namespace {

// A viewer driven by hand through the v2 messages, holding its ephemeral
// scalar, and recording every byte both ways.
struct HandViewer {
    std::shared_ptr<Sock> sock;
    Bytes hello, first, hostMsgs, confirms, hostConfirm;
    v2::Keys keys;

    void start(const std::string& pw, const Spake2::Scalar& x) {
        hello = sock->readExact(v2::kHelloLen);
        ASSERT_TRUE(v2::announces(hello));
        Bytes input = v2::passwordInput(pw, part(hello, 4, 16));
        side = std::make_unique<Spake2>(Spake2::Side::A, input, bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost), x);
        first = cat({v2::marker(hello), side->message()});
        sock->writeAll(first);
        hostMsgs = sock->readExact(2 * Spake2::kMessageLen);
    }
    void confirm() {
        const Bytes t = v2::transcriptHash(hello, part(first, 0, 32), side->message(), hostMsgs);
        const v2::Keys k0 = v2::schedule(*side->finish(part(hostMsgs, 0, 33)), t);
        const v2::Keys k1 = v2::schedule(*side->finish(part(hostMsgs, 33, 33)), t);
        confirms = cat({k0.confirmViewer, k1.confirmViewer});
        sock->writeAll(confirms);
        hostConfirm = sock->readExact(32);
        keys = k0;
    }
    std::unique_ptr<Spake2> side;
};

Bytes sha(const Bytes& b) {
    Bytes out(32);
    SHA256(b.data(), b.size(), out.data());
    return out;
}

// One record read raw off the wire.
Bytes rawRecord(const std::shared_ptr<Sock>& s) {
    Bytes head = s->readExact(4);
    const std::size_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (std::size_t(head[3]) << 24);
    return cat({head, s->readExact(n)});
}

// Whether keys open a recorded record: its MAC checks with sequence 0.
bool opens(const Bytes& record, const Bytes& macKey) {
    const Bytes body(record.begin() + 4, record.end());
    const Bytes seq(8, 0);
    const Bytes mac = SC::hmac(macKey, {seq, part(body, 0, body.size() - 32)});
    return mac == part(body, body.size() - 32, 32);
}

// What someone with a recording of a v2 exchange and a password can try:
// every key that the public messages and the password give, used the way
// the program uses them. True when any opens the recorded host record or
// matches a recorded confirmation, i.e. when the guess can be tested.
bool offlineTestV2(const HandViewer& rec, const Bytes& record, const std::string& guess) {
    const Bytes salt = part(rec.hello, 4, 16);
    // The first version's keys from the same salt.
    const Bytes pbk = SC::pbkdf2(guess, salt, SC::kIterations, 64);
    if (opens(record, part(pbk, 32, 32))) return true;

    const Spake2::Scalar w = Spake2::passwordScalar(pbk);
    const Bytes X = part(rec.first, 33, 32);
    const Bytes t = v2::transcriptHash(rec.hello, part(rec.first, 0, 32), part(rec.first, 32, 33), rec.hostMsgs);
    std::uint8_t wM[32], wN[32], xG[32];
    if (crypto_scalarmult_ed25519_noclamp(wM, w.data(), Spake2::pointM().data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(wN, w.data(), Spake2::pointN().data()) != 0 ||
        crypto_core_ed25519_sub(xG, X.data(), wM) != 0)  // x*G, if the guess is right
        return false;
    for (int i = 0; i < 2; ++i) {
        const Bytes Y = part(rec.hostMsgs, i * 33 + 1, 32);
        std::uint8_t yG[32];
        if (crypto_core_ed25519_sub(yG, Y.data(), wN) != 0) return false;  // y*G, if the guess is right
        // K = x*y*G needs x or y; these are the points at hand instead.
        for (const Bytes& K : {Bytes(xG, xG + 32), Bytes(yG, yG + 32), X, Y}) {
            const Bytes key = sha(cat({sha(pbk), sha(toBytes(v2::kIdViewer)), sha(toBytes(v2::kIdHost)), X, Y, K}));
            const v2::Keys k = v2::schedule(key, t);
            if (k.confirmViewer == part(rec.confirms, i * 32, 32) || k.confirmHost == rec.hostConfirm ||
                opens(record, part(k.hostToViewer, 32, 32)))
                return true;
        }
    }
    return false;
}

}  // namespace

// A recording of a v2 exchange and the right password do not give the
// record keys, nor anything that tells the right password from a wrong one;
// the ephemeral secret does. A recording of a VUR1 exchange gives both.
TEST(Negotiation, RecordedV2ExchangeAllowsNoOfflineTest) {
    const std::string pw = "731904", wrong = "731905";
    auto p = loopbackPair();
    SC host(p.b);
    auto h = std::async(std::launch::async, [&] { return host.hostHandshake({pw, std::nullopt}); });
    Spake2::Scalar x{};
    crypto_core_ed25519_scalar_random(x.data());
    HandViewer rec;
    rec.sock = p.a;
    rec.start(pw, x);
    rec.confirm();
    ASSERT_EQ(h.get(), 0);
    ASSERT_EQ(host.version(), SC::Version::spake2);
    host.send(1, toBytes("ekranın bir parçası"));
    const Bytes record = rawRecord(p.a);

    EXPECT_FALSE(offlineTestV2(rec, record, pw));
    EXPECT_FALSE(offlineTestV2(rec, record, wrong));

    // With the viewer's ephemeral secret the same recording opens, but only
    // for the right password: the check above would have seen it.
    auto withSecret = [&](const std::string& guess) {
        const Bytes input = v2::passwordInput(guess, part(rec.hello, 4, 16));
        const Spake2 a(Spake2::Side::A, input, bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost), x);
        const Bytes t = v2::transcriptHash(rec.hello, part(rec.first, 0, 32), a.message(), rec.hostMsgs);
        const v2::Keys k = v2::schedule(*a.finish(part(rec.hostMsgs, 0, 33)), t);
        return opens(record, part(k.hostToViewer, 32, 32)) && k.confirmHost == rec.hostConfirm;
    };
    EXPECT_TRUE(withSecret(pw));
    EXPECT_FALSE(withSecret(wrong));
    p.a->close();
    p.b->close();

    // The first version, recorded the same way: the password alone opens it.
    auto q = loopbackPair();
    SC oldHost(q.b);
    auto h1 = std::async(std::launch::async, [&] { return oldHost.hostHandshake({pw, std::nullopt}, false); });
    const Bytes hello = q.a->readExact(36);
    const vur1::Keys k = vur1::derive(pw, part(hello, 4, 16));
    const Bytes proof = vur1::proof(k.mac, part(hello, 20, 16), "VIEWER");
    q.a->writeAll(proof);
    q.a->readExact(32);
    ASSERT_EQ(h1.get(), 0);
    oldHost.send(1, toBytes("ekranın bir parçası"));
    const Bytes oldRecord = rawRecord(q.a);
    auto offlineTestV1 = [&](const std::string& guess) {
        const vur1::Keys g = vur1::derive(guess, part(hello, 4, 16));
        return vur1::proof(g.mac, part(hello, 20, 16), "VIEWER") == proof && opens(oldRecord, g.mac);
    };
    EXPECT_TRUE(offlineTestV1(pw));
    EXPECT_FALSE(offlineTestV1(wrong));
    q.a->close();
    q.b->close();
}

// Every malformed v2 message from a viewer ends the host's handshake with -1
// (a failed attempt) and nothing more sent.
TEST(Negotiation, MalformedViewerMessagesFailWithNothingSent) {
    const std::string pw = "555123";
    auto withSide = [](char side, const Bytes& point) { return cat({Bytes{std::uint8_t(side)}, point}); };
    const Bytes identity = unhex("01" + std::string(62, '0'));
    const Bytes mixed = unhex("9599999999999999999999999999999999999999999999999999999999999999");
    const Bytes offCurve = unhex("02" + std::string(62, '0'));
    struct Case {
        const char* what;
        std::function<Bytes(const HandViewer&)> spake;  // replaces the SPAKE2 message
        std::function<Bytes(const HandViewer&)> confirms;  // replaces the confirmations
    };
    const Case cases[] = {
        {"host's side byte", [&](const HandViewer& v) { return withSide('B', part(v.side->message(), 1, 32)); }, {}},
        {"identity point", [&](const HandViewer&) { return withSide('A', identity); }, {}},
        {"mixed-order point", [&](const HandViewer&) { return withSide('A', mixed); }, {}},
        {"point off the curve", [&](const HandViewer&) { return withSide('A', offCurve); }, {}},
        {"random confirmations", {}, [](const HandViewer&) { return SC::random(64); }},
        {"confirmations swapped", {}, [](const HandViewer& v) { return cat({part(v.confirms, 32, 32), part(v.confirms, 0, 32)}); }},
        {"host's own messages back", {}, [](const HandViewer& v) { return part(v.hostMsgs, 0, 64); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = loopbackPair();
        SC host(p.b);
        auto h = std::async(std::launch::async, [&] { return host.hostHandshake({pw, "sabit şifre"}); });
        HandViewer v;
        v.sock = p.a;
        v.hello = p.a->readExact(36);
        Spake2::Scalar x{};
        crypto_core_ed25519_scalar_random(x.data());
        const Bytes input = v2::passwordInput(pw, part(v.hello, 4, 16));
        v.side = std::make_unique<Spake2>(Spake2::Side::A, input, bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost), x);
        v.first = cat({v2::marker(v.hello), c.spake ? c.spake(v) : v.side->message()});
        p.a->writeAll(v.first);
        std::size_t expectSent = 0;
        if (!c.spake) {
            v.hostMsgs = p.a->readExact(66);
            expectSent = 66;
            const Bytes t = v2::transcriptHash(v.hello, part(v.first, 0, 32), v.side->message(), v.hostMsgs);
            v.confirms = cat({v2::schedule(*v.side->finish(part(v.hostMsgs, 0, 33)), t).confirmViewer,
                              v2::schedule(*v.side->finish(part(v.hostMsgs, 33, 33)), t).confirmViewer});
            p.a->writeAll(c.confirms(v));
        }
        EXPECT_EQ(h.get(), -1);
        EXPECT_EQ(host.version(), SC::Version::none);
        p.b->close();
        EXPECT_EQ(v.hostMsgs.size(), expectSent);
        EXPECT_TRUE(drain(p.a).empty()) << "sent after the failure";
        p.a->close();
    }
}

// The viewer refuses malformed host messages and sends nothing more.
TEST(Negotiation, ViewerRefusesMalformedHostMessages) {
    const std::string pw = "246810";
    const Bytes identity = unhex("01" + std::string(62, '0'));
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes& viewerMsg, const Bytes& goodHostMsgs)> hostMsgs;
    };
    const Case cases[] = {
        {"viewer's side byte", [](const Bytes&, const Bytes& g) { return cat({Bytes{'A'}, part(g, 1, 65)}); }},
        {"identity in the second", [&](const Bytes&, const Bytes& g) { return cat({part(g, 0, 33), Bytes{'B'}, identity}); }},
        {"viewer's point reflected", [](const Bytes& m, const Bytes& g) { return cat({Bytes{'B'}, part(m, 1, 32), part(g, 33, 33)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = loopbackPair();
        SC viewer(p.a);
        auto v = std::async(std::launch::async, [&] { return viewer.viewerHandshake(pw, {}); });
        // A host by hand: a v2 hello, then the messages of the case.
        const Bytes salt = SC::random(16);
        const Bytes hello = cat({toBytes("VUR1"), salt, v2::announcingNonce(salt)});
        p.b->writeAll(hello);
        const Bytes first = p.b->readExact(65);
        EXPECT_EQ(part(first, 0, 32), v2::marker(hello));
        const Spake2 b0(Spake2::Side::B, v2::passwordInput(pw, salt), bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
        const Spake2 b1(Spake2::Side::B, SC::random(64), bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
        p.b->writeAll(c.hostMsgs(part(first, 32, 33), cat({b0.message(), b1.message()})));
        EXPECT_EQ(v.get(), SC::ViewerResult::failed);
        p.a->close();
        EXPECT_TRUE(drain(p.b).empty()) << "sent after the failure";
        p.b->close();
    }
    // A wrong host confirmation: the viewer has sent its own and then fails.
    {
        auto p = loopbackPair();
        SC viewer(p.a);
        auto v = std::async(std::launch::async, [&] { return viewer.viewerHandshake(pw, {}); });
        const Bytes salt = SC::random(16);
        const Bytes hello = cat({toBytes("VUR1"), salt, v2::announcingNonce(salt)});
        p.b->writeAll(hello);
        p.b->readExact(65);
        const Spake2 b0(Spake2::Side::B, v2::passwordInput(pw, salt), bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
        p.b->writeAll(cat({b0.message(), b0.message()}));
        p.b->readExact(64);
        p.b->writeAll(SC::random(32));
        EXPECT_EQ(v.get(), SC::ViewerResult::failed);
        EXPECT_EQ(viewer.version(), SC::Version::none);
        p.a->close();
        p.b->close();
    }
}
