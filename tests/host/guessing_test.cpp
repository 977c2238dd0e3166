// Password guessing against the sharing engine on a private Xvfb: guessers
// on 127.0.0.1 (hanging up at once, or waiting for the close) get no more
// proofs evaluated than the budget, every failure is logged without the
// password, and a viewer from 127.0.0.2 gets in promptly meanwhile, directly
// and through the real relay. Also the random source failing in the middle of
// a handshake.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/secure_channel.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::TestViewer;
using Outcome = TestViewer::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(true));

constexpr const char* kUnattended = "tahmin-edilmez 7";

class Guessing : public ::testing::Test {
protected:
    void SetUp() override {
        state->relayId.set("123456789");
        state->oneTimePassword.set("111111");
        state->unattendedPassword.set(std::string(kUnattended));
        options.port = test::freePort();
        options.relaySlots = withRelay;
        options.threads = &threads;  // so that TearDown can wait for them before `lines` goes
        options.unattendedEnabled = [] { return true; };
        options.penalty = [](std::shared_ptr<Sock> s, std::chrono::seconds) { s->close(); };
        options.attemptLogSink = [this](const std::string& l) {
            std::lock_guard g(m);
            lines.push_back(l);
        };
        engine = SharingEngine::create(state, ui, makeQtDispatch(), makeQtClipboard(), options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    void TearDown() override {
        SecureChannel::failRandomForTest(false);
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        // A handshake taken from the budget before the stop may still be
        // evaluated and logged into `lines`; every thread ends before it goes.
        threads.close();
        EXPECT_TRUE(threads.waitAll(30s)) << threads.running() << " threads left";
    }
    int logged(const std::string& what) {
        std::lock_guard g(m);
        int n = 0;
        for (const auto& l : lines) n += l.find(what) != std::string::npos;
        return n;
    }

    bool withRelay = false;
    test::Xvfb server{"640x480"};
    test::ScopedDisplay use{server.display()};
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    std::shared_ptr<test::ScriptedHostUi> ui = std::make_shared<test::ScriptedHostUi>();
    std::mutex m;
    std::vector<std::string> lines;
    ThreadOwner threads;
    SharingOptions options;
    std::shared_ptr<SharingEngine> engine;
};

// One guess: a random proof (the host cannot tell it from a wrong
// password's, and the guesser spends no CPU on it); `waitClose` waits for
// the host to end the connection, else it hangs up right after the proof.
void guess(int port, bool waitClose) {
    try {
        auto s = Sock::connect("127.0.0.1", port, 5);
        s->setRecvTimeout(5);
        s->readExact(36);
        s->writeAll(SecureChannel::random(32));
        if (waitClose) {
            try {
                s->readExact(1);
            } catch (const ConnectionError&) {
            }
        }
        s->close();
    } catch (const ConnectionError&) {
    }
}

TEST_F(Guessing, ParallelGuessersGetTheBudgetOnlyAndAViewerFromElsewhereGetsIn) {
    for (const bool waitClose : {false, true}) {
        SCOPED_TRACE(waitClose ? "waiting for the close" : "hanging up at once");
        const int before = logged("hatalı şifre denemesi");
        const auto start = Clock::now();
        std::atomic<bool> stop{false};
        std::vector<std::thread> guessers;
        for (int i = 0; i < 16; ++i)
            guessers.emplace_back([&] {
                for (int n = 0; n < 2000 && !stop; ++n) guess(options.port, waitClose);
            });
        std::this_thread::sleep_for(1500ms);  // guessing goes on for a while (measured, not an order of events)

        // A viewer from another address, with the right password, while guessing goes on.
        // Admitted, not refused for the guessers' budget (how soon is measured
        // by the guessing benchmark, not asserted here).
        auto v = TestViewer::directFrom("127.0.0.2", options.port);
        EXPECT_EQ(v->login(kUnattended, 10), Outcome::accepted);
        EXPECT_TRUE(v->waitFor(Msg::frame));

        std::this_thread::sleep_for(1500ms);
        stop = true;
        for (auto& g : guessers) g.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int evaluated = logged("hatalı şifre denemesi") - before;
        // Five at once (first round only) and then one a second, plus the waiter.
        EXPECT_LE(evaluated, 5 + static_cast<int>(seconds) + 2) << "over " << seconds << " s";
        EXPECT_GE(evaluated, 1);
        v->close();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
    }
    EXPECT_GE(logged("değerlendirilmeden kapatıldı"), 1);
    std::lock_guard g(m);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(kUnattended), std::string::npos) << l;
        EXPECT_NE(l.find("127.0.0.1 (doğrudan)"), std::string::npos) << l;
    }
}

// The engine's relay slots parked at a real relay of their own.
class GuessingThroughRelay : public Guessing {
protected:
    void SetUp() override {
        ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
        withRelay = true;
        Guessing::SetUp();
        ASSERT_TRUE(relay.waitFor("123456789", SharingState::relaySlots));
    }
    void TearDown() override {
        Guessing::TearDown();
        ::unsetenv("MORVASK_RELAY");
    }
    test::RelayProcess relay;
};

// One guess through the relay from 127.0.0.1, hanging up right after the
// proof; a refusal by the relay (every slot busy, or this address's share
// of them) is waited out briefly.
void guessThroughRelay(int relayPort) {
    try {
        auto s = Sock::connect("127.0.0.1", relayPort, 5);
        s->setRecvTimeout(5);
        s->writeLine("VIEW 123456789");
        if (s->readLine() != "OK") {
            s->close();
            std::this_thread::sleep_for(20ms);
            return;
        }
        s->readExact(36);
        s->writeAll(SecureChannel::random(32));
        s->close();
    } catch (const ConnectionError&) {
    }
}

TEST_F(GuessingThroughRelay, AViewerThroughTheRelayGetsItsTurnWhileOthersGuessThroughIt) {
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 4; ++i)
        guessers.emplace_back([&] {
            for (int n = 0; n < 5000 && !stop; ++n) guessThroughRelay(relay.port());
        });
    std::this_thread::sleep_for(1500ms);  // the burst is spent and attempts queue

    // Every relay attempt is evaluated in its turn, so the right password
    // through the relay gets in: a try may still meet "OFFLINE" while the
    // guessers hold the slots, so a bounded number of tries.
    Outcome outcome = Outcome::closed;
    int tries = 0;
    for (; tries < 20 && outcome != Outcome::accepted; ++tries) {
        try {
            auto v = TestViewer::viaRelayFrom("127.0.0.2", relay.port(), "123456789", 5);
            outcome = v->login(kUnattended, 14);
            if (outcome == Outcome::accepted) {
                EXPECT_TRUE(v->waitFor(Msg::frame));
                v->close();
            }
        } catch (const ConnectionError&) {
            std::this_thread::sleep_for(200ms);
        }
    }
    stop = true;
    for (auto& g : guessers) g.join();
    EXPECT_EQ(outcome, Outcome::accepted) << "after " << tries << " tries";
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int evaluated = logged("hatalı şifre denemesi");
    EXPECT_LE(evaluated, 5 + static_cast<int>(seconds) + 2) << "over " << seconds << " s";
    EXPECT_GE(evaluated, 1);
    std::lock_guard g(m);
    for (const auto& l : lines) EXPECT_NE(l.find("aracı sunucu üzerinden"), std::string::npos) << l;
}

TEST_F(Guessing, ARandomSourceThatFailsEndsTheHandshakeAndNothingElse) {
    SecureChannel::failRandomForTest(true);
    auto v = TestViewer::direct(options.port);
    EXPECT_EQ(v->login(kUnattended, 10), Outcome::closed);  // no hello made of zeros: closed
    EXPECT_THROW(SecureChannel::random(16), ConnectionError);
    SecureChannel::failRandomForTest(false);
    auto w = TestViewer::direct(options.port);
    EXPECT_EQ(w->login(kUnattended, 10), Outcome::accepted);
    EXPECT_TRUE(w->waitFor(Msg::frame));
}

}  // namespace
