// Connection intake with both handshake versions, against the real sharing
// engine on loopback: a SPAKE2 viewer and a VUR1-only viewer are admitted
// the same way (approval question for the one-time password, none for the
// unattended one), and every malformed SPAKE2 message is a failed attempt
// like a wrong password: counted, penalised, nothing more sent.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <mutex>

#include "channel/handshake_v2.h"
#include "channel/spake2.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/test_viewer.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::TestViewer;
using Outcome = TestViewer::Outcome;
using How = TestViewer::Handshake;
using test::unhex;

namespace {

// Runs the real sharing engine on a free loopback port and logs in to it as a viewer. The fixture
// fills the state and options, starts sharing, and replaces the penalty with a recorder. One test
// logs in with each pairing of handshake version and password and compares the approval questions.
// The other speaks SPAKE2 by hand over a bare socket, spoils one step at a time, and checks that
// the host goes silent, counts the failure and penalises it.
auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(true));

constexpr const char* kOneTime = "314159";
constexpr const char* kUnattended = "sabit-şifre";

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The caller must make sure that from + n stays within b; nothing is checked here.
Bytes part(const Bytes& b, std::size_t from, std::size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }
// The span borrows the string's memory, so it may be used only while that string lives.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class HandshakeIntake : public ::testing::Test {
protected:
    void SetUp() override {
        state->relayId.set("123456789");
        state->oneTimePassword.set(kOneTime);
        state->unattendedPassword.set(std::string(kUnattended));
        options.port = test::freePort();
        options.relaySlots = false;
        options.rotationSpacing = std::chrono::milliseconds(0);  // every fifth failure, as checked below
        options.threads = &threads;  // so that TearDown can wait for them before `penalties` goes
        options.unattendedEnabled = [] { return true; };
        // Keeps no reference to the socket and does not wait, so a failed attempt costs the test
        // no delay. The lock is the one penaltyCount takes to read the list.
        options.penalty = [this](std::shared_ptr<Sock>, std::chrono::seconds s) {
            std::lock_guard g(m);
            penalties.push_back(static_cast<int>(s.count()));
        };
        // The options are handed over here, so every one of them has to be set before this call.
        engine = SharingEngine::create(state, ui, makeQtDispatch(), makeQtClipboard(), options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    void TearDown() override {
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        // The condition is never true, so this simply pumps for the full 100 ms and lets work that
        // is already queued run.
        test::pumpUntil([] { return false; }, 100ms);
        // Closed first and then waited for, while the members those threads use still exist.
        threads.close();
        EXPECT_TRUE(threads.waitAll(30s)) << threads.running() << " threads left";
    }
    std::size_t penaltyCount() {
        std::lock_guard g(m);
        return penalties.size();
    }

    std::shared_ptr<test::ScriptedHostUi> ui = std::make_shared<test::ScriptedHostUi>();
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    std::mutex m;
    std::vector<int> penalties;
    ThreadOwner threads;
    std::shared_ptr<SharingEngine> engine;
    SharingOptions options;
};

}  // namespace

TEST_F(HandshakeIntake, BothVersionsAreAdmittedTheSameWay) {
    struct Case {
        How how;
        const char* password;
        bool asked;
    };
    const Case cases[] = {
        {How::program, kOneTime, true},
        {How::vur1, kOneTime, true},
        {How::program, kUnattended, false},
        {How::vur1, kUnattended, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.how == How::program ? "SPAKE2 " : "VUR1 ") + c.password);
        // The scripted UI keeps the questions of earlier cases, so each case compares against the
        // count at its start.
        const std::size_t questions = ui->questions().size();
        // Set up before login, because login returns only once the outcome is known.
        if (c.asked) ui->answer(true);
        auto v = TestViewer::direct(options.port);
        ASSERT_EQ(v->login(c.password, 30, c.how), Outcome::accepted);
        if (c.how == How::program) {
            EXPECT_EQ(v->version(), SecureChannel::Version::spake2);
        }
        EXPECT_EQ(ui->questions().size(), questions + (c.asked ? 1 : 0));
        EXPECT_TRUE(v->waitFor(Msg::frame));  // the session runs on the negotiated keys
        v->send(Msg::bye);
        EXPECT_TRUE(v->waitEnded());
        // The next case must start with no viewer left over from this one.
        EXPECT_TRUE(test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s));
    }
    EXPECT_EQ(state->fails, 0);
}

TEST_F(HandshakeIntake, MalformedSpake2MessagesAreFailedAttemptsWithNothingSent) {
    // 64 hex digits make 32 bytes, the length of the point that follows the side byte in a
    // message.
    const Bytes identity = unhex("01" + std::string(62, '0'));
    struct Case {
        const char* what;
        // What follows the marker, given our SPAKE2 side; empty: its message.
        std::function<Bytes(const Spake2&)> spake;
        // The confirmations, given the real ones; only when spake is empty.
        std::function<Bytes(const Bytes&)> confirms;
        bool wrongPassword = false;
    };
    // Each case spoils one thing. The first keeps a valid point and alters only the side byte; the
    // fourth sends both real confirmations with their 32-byte halves exchanged; the last computes
    // everything correctly, but from another password.
    const Case cases[] = {
        {"the host's side byte", [](const Spake2& s) { return cat({Bytes{'B'}, part(s.message(), 1, 32)}); }, {}},
        {"the identity point", [&](const Spake2&) { return cat({Bytes{'A'}, identity}); }, {}},
        {"random confirmations", {}, [](const Bytes&) { return SecureChannel::random(64); }},
        {"confirmations for the other candidates", {}, [](const Bytes& c) { return cat({part(c, 32, 32), part(c, 0, 32)}); }},
        {"a wrong password", {}, [](const Bytes& c) { return c; }, true},
    };
    int fails = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sock = Sock::connect("127.0.0.1", options.port, 5);
        sock->setRecvTimeout(20);
        const Bytes hello = sock->readExact(36);
        ASSERT_TRUE(v2::announces(hello));
        // The salt is bytes 4 to 19 of the 36-byte hello. It goes into the password input, so our
        // side can be built only after the hello has been read.
        const Bytes salt = part(hello, 4, 16);
        const Spake2 side(Spake2::Side::A, v2::passwordInput(c.wrongPassword ? "000000" : kOneTime, salt),
                          bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
        const Bytes mark = v2::marker(hello);
        sock->writeAll(cat({mark, c.spake ? c.spake(side) : side.message()}));
        std::size_t expectSent = 0;
        if (!c.spake) {
            // Two messages of 33 bytes, one for each password the host would accept. The host
            // answers only a well-formed message, so the first two cases skip this step.
            const Bytes hostMsgs = sock->readExact(66);
            expectSent = 66;
            // The hash covers the hello, the marker, our message and both host messages exactly as
            // sent, so it can be made only now. Both key schedules below use it.
            const Bytes t = v2::transcriptHash(hello, mark, side.message(), hostMsgs);
            // One 32-byte confirmation for each host message, in the order they arrived, 64 bytes
            // together.
            const Bytes real = cat({v2::schedule(*side.finish(part(hostMsgs, 0, 33)), t).confirmViewer,
                                    v2::schedule(*side.finish(part(hostMsgs, 33, 33)), t).confirmViewer});
            sock->writeAll(c.confirms(real));
        }
        // Nothing more: the connection ends (the penalty here closes at once).
        Bytes more;
        // Reads byte by byte until the connection ends; the exception is the only way out, and any
        // byte the host still sent is kept for the check below.
        try {
            for (;;) more.push_back(sock->readExact(1)[0]);
        } catch (const ConnectionError&) {
        }
        EXPECT_TRUE(more.empty()) << more.size() << " bytes after " << expectSent;
        sock->close();
        ++fails;
        // The count can lag behind the close, so it is polled. Comparing with the running total
        // shows that each case adds exactly one failure.
        EXPECT_TRUE(test::pumpUntil([&] { return state->fails == fails; }, 10s)) << state->fails;
        EXPECT_EQ(penaltyCount(), static_cast<std::size_t>(fails));
    }
    // None of these attempts got as far as the approval question.
    EXPECT_TRUE(ui->questions().empty());
    // The fifth failure rotated the one-time password, as with VUR1.
    EXPECT_TRUE(test::pumpUntil([&] { return ui->passwords().size() == 1; }, 10s));
}
