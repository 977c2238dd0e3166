// Both halves of the handshake over real loopback TCP.
#include <gtest/gtest.h>

#include <future>

#include "channel/secure_channel.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"

using namespace morvask;
using namespace morvask::test;
using SC = SecureChannel;
using Passwords = std::vector<std::optional<std::string>>;

namespace {

struct Outcome {
    int host;
    bool viewer;
    SC::Version hostVersion, viewerVersion;
    Bytes hostEnc, hostMac, viewerEnc, viewerMac;        // what each end sends with
    Bytes hostRecvEnc, hostRecvMac, viewerRecvEnc, viewerRecvMac;
};

// Both versions run every table: v2 is what two copies of this program
// negotiate, VUR1 what they speak when the host does not offer v2.
enum class Mode { v2, vur1 };
const Mode kModes[] = {Mode::v2, Mode::vur1};

Outcome handshake(const Passwords& hostList, const std::string& viewerPw, Mode mode = Mode::v2) {
    auto p = loopbackPair();
    SC host(p.b), viewer(p.a);
    auto v = std::async(std::launch::async, [&] { return viewer.viewerHandshake(viewerPw); });
    const int h = host.hostHandshake(hostList, mode == Mode::v2);
    p.b->close();  // a host that matched nothing closes; the viewer then sees eof
    bool vr = false;
    try {
        vr = v.get();
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.fault(), ConnectionFault::closed);
    }
    p.a->close();
    return {h,
            vr,
            host.version(),
            viewer.version(),
            host.encKey(),
            host.macKey(),
            viewer.encKey(),
            viewer.macKey(),
            host.recvEncKey(),
            host.recvMacKey(),
            viewer.recvEncKey(),
            viewer.recvMacKey()};
}


}  // namespace

TEST(Handshake, MatchingPasswordsKeyBothEndsAlike) {
    struct Case {
        Passwords host;
        std::string viewer;
        int index;
    };
    const Case cases[] = {
        {{"123456", std::nullopt}, "123456", 0},
        {{"123456", "gizli şifre"}, "gizli şifre", 1},
        {{"ayni", "ayni"}, "ayni", 0},      // first match wins
        {{"", "sabit"}, "sabit", 1},        // empty entries are skipped
        {{std::nullopt, "sabit"}, "sabit", 1},
    };
    for (Mode mode : kModes)
        for (const auto& c : cases) {
            SCOPED_TRACE(mode == Mode::v2 ? "v2" : "VUR1");
            const Outcome o = handshake(c.host, c.viewer, mode);
            EXPECT_EQ(o.host, c.index) << c.viewer;
            EXPECT_TRUE(o.viewer) << c.viewer;
            const auto version = mode == Mode::v2 ? SC::Version::spake2 : SC::Version::vur1;
            EXPECT_EQ(o.hostVersion, version);
            EXPECT_EQ(o.viewerVersion, version);
            // What one end sends with, the other receives with.
            EXPECT_EQ(o.hostEnc, o.viewerRecvEnc);
            EXPECT_EQ(o.hostMac, o.viewerRecvMac);
            EXPECT_EQ(o.viewerEnc, o.hostRecvEnc);
            EXPECT_EQ(o.viewerMac, o.hostRecvMac);
            EXPECT_EQ(o.hostEnc.size(), 32u);
            EXPECT_EQ(o.hostMac.size(), 32u);
            EXPECT_NE(o.hostEnc, o.hostMac);
            // v2 keys each direction apart; VUR1 has one pair for both.
            EXPECT_EQ(o.hostEnc == o.viewerEnc, mode == Mode::vur1);
            EXPECT_EQ(o.hostMac == o.viewerMac, mode == Mode::vur1);
        }
}

TEST(Handshake, NoMatchFailsBothEnds) {
    struct Case {
        Passwords host;
        std::string viewer;
    };
    const Case cases[] = {
        {{"123456", std::nullopt}, "654321"},
        {{"123456", std::nullopt}, ""},
        {{"", std::nullopt}, ""},  // an empty password never matches
        {{}, "x"},
    };
    for (Mode mode : kModes)
        for (const auto& c : cases) {
            const Outcome o = handshake(c.host, c.viewer, mode);
            EXPECT_EQ(o.host, -1) << c.viewer;
            EXPECT_FALSE(o.viewer);
            EXPECT_EQ(o.hostVersion, SC::Version::none);
            EXPECT_EQ(o.viewerVersion, SC::Version::none);
        }
}

TEST(Handshake, SamePasswordTwiceGivesFreshSaltAndKeys) {
    for (Mode mode : kModes) {
        const Outcome a = handshake({"123456", std::nullopt}, "123456", mode);
        const Outcome b = handshake({"123456", std::nullopt}, "123456", mode);
        EXPECT_NE(a.hostEnc, b.hostEnc);
        EXPECT_NE(a.hostMac, b.hostMac);
        EXPECT_NE(a.viewerEnc, b.viewerEnc);
    }
}

// A wrong proof: the host reads exactly its 32 bytes and answers nothing.
TEST(Handshake, HostReadsExactly32BytesAndSendsNothingOnMismatch) {
    auto p = loopbackPair();
    SC host(p.b);
    auto h = std::async(std::launch::async, [&] { return host.hostHandshake({"123456", std::nullopt}); });
    const Bytes hello = p.a->readExact(36);
    ASSERT_EQ(toString(Bytes(hello.begin(), hello.begin() + 4)), "VUR1");
    SC wrong(nullptr);
    wrong.derive("000000", Bytes(hello.begin() + 4, hello.begin() + 20));
    Bytes proof = SC::hmac(wrong.macKey(), {Bytes(hello.begin() + 20, hello.end()), toBytes("VIEWER")});
    proof.insert(proof.end(), {'t', 'a', 'i', 'l'});
    p.a->writeAll(proof);
    EXPECT_EQ(h.get(), -1);
    EXPECT_EQ(toString(p.b->readExact(4)), "tail");  // left unread by the handshake
    p.b->close();
    EXPECT_EQ(faultOf([&] { p.a->readExact(1); }), ConnectionFault::closed);  // nothing was sent after the hello
    p.a->close();
}

// A proof sent back as if it were the host's does not pass: the labels differ.
TEST(Handshake, ReflectedViewerProofIsRejected) {
    auto p = loopbackPair();
    SC viewer(p.a);
    auto v = std::async(std::launch::async, [&] { return viewer.viewerHandshake("123456"); });
    const Bytes salt = SC::random(16), nonce = SC::random(16);
    Bytes hello = toBytes("VUR1");
    hello.insert(hello.end(), salt.begin(), salt.end());
    hello.insert(hello.end(), nonce.begin(), nonce.end());
    p.b->writeAll(hello);
    p.b->writeAll(p.b->readExact(32));
    EXPECT_FALSE(v.get());
    p.a->close();
    p.b->close();
}

TEST(Handshake, WrongMagicStopsTheViewerAfterFourBytes) {
    auto p = loopbackPair();
    Bytes junk = toBytes("VUR2");
    junk.resize(36, 0x11);
    p.b->writeAll(junk);
    SC viewer(p.a);
    EXPECT_FALSE(viewer.viewerHandshake("123456"));
    EXPECT_EQ(p.a->readExact(32), Bytes(32, 0x11));  // the rest was not consumed
    p.a->close();
    EXPECT_EQ(faultOf([&] { p.b->readExact(1); }), ConnectionFault::closed);  // and nothing was sent
    p.b->close();
}

TEST(Handshake, PeerThatVanishesGivesEof) {
    {
        auto p = loopbackPair();
        p.b->writeAll(toBytes("VUR1"));
        p.b->close();
        SC viewer(p.a);
        EXPECT_EQ(faultOf([&] { viewer.viewerHandshake("x"); }), ConnectionFault::closed);
        p.a->close();
    }
    {
        auto p = loopbackPair();
        SC host(p.b);
        auto h = std::async(std::launch::async, [&] {
            return faultOf([&] { host.hostHandshake({"x", std::nullopt}); });
        });
        p.a->readExact(36);
        p.a->writeAll(Bytes(10, 1));
        p.a->close();
        EXPECT_EQ(h.get(), ConnectionFault::closed);
        p.b->close();
    }
}
