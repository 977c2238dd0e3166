// Viewers reaching the sharing engine through a relay while others hold
// what they can of it: silent viewers from two addresses at the real relay
// (each asking again as soon as its connection ends) against a viewer from
// a third address; and a relay that knows only the plain host line, with a
// host that has a machine key and one that has none.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/msg.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "tests/support/loopback.h"
#include "tests/support/minimal_relay.h"
#include "tests/support/qt_env.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/silent_viewers.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::TestViewer;
using Outcome = TestViewer::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(true));

constexpr const char* kId = "123456789";
constexpr const char* kUnattended = "röle-üzerinden 9";

class RelayIntake : public ::testing::Test {
protected:
    // Sharing with the relay at `relayPort`, the slots keyed when `key`.
    void start(int relayPort, std::shared_ptr<const MachineKey> key) {
        ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relayPort)).c_str(), 1);
        state->relayId.set(kId);
        state->oneTimePassword.set("111111");
        state->unattendedPassword.set(std::string(kUnattended));
        options.port = test::freePort();
        options.relaySlots = true;
        options.threads = &threads;
        options.unattendedEnabled = [] { return true; };
        options.machineKey = [key] { return key; };
        options.attemptLogSink = [this](const std::string& l) {
            std::lock_guard g(m);
            lines.push_back(l);
        };
        engine = SharingEngine::create(state, ui, makeQtDispatch(), makeQtClipboard(), options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    void TearDown() override {
        if (engine) {
            engine->stopShare();
            test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
            EXPECT_TRUE(engine->broadcast().waitEnd(10s));
            test::pumpUntil([&] { return engine->relaySlots().running() == 0; }, 10s);
        }
        threads.close();
        EXPECT_TRUE(threads.waitAll(30s)) << threads.running() << " threads left";
        ::unsetenv("MORVASK_RELAY");
    }
    // A login through the relay from `source` with the unattended password,
    // tried again (a bounded number of times) when the relay has no free
    // slot at that moment.
    std::unique_ptr<TestViewer> loginThroughRelay(int relayPort, const std::string& source, int* tries) {
        for (*tries = 1; *tries <= 10; ++*tries) {
            try {
                auto v = TestViewer::viaRelayFrom(source, relayPort, kId, 5);
                if (v->login(kUnattended, 20) == Outcome::accepted) return v;
            } catch (const ConnectionError&) {
            }
            test::pumpUntil([] { return false; }, 500ms);
        }
        return nullptr;
    }
    int logged(const std::string& what) {
        std::lock_guard g(m);
        int n = 0;
        for (const auto& l : lines) n += l.find(what) != std::string::npos;
        return n;
    }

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

TEST_F(RelayIntake, SilentViewersFromTwoAddressesDoNotKeepAViewerFromAThirdOut) {
    test::RelayProcess relay;
    start(relay.port(), MachineKey::generate());
    ASSERT_TRUE(relay.waitFor(std::string("parked ") + kId, SharingState::relaySlots)) << relay.log();

    // Five from each address: as many as the relay lets one address hold.
    test::SilentViewers silent({relay.port(), kId, {"127.0.0.2", "127.0.0.3"}, 5});
    ASSERT_TRUE(test::pumpUntil([&] { return silent.paired() >= 10; }, 20s)) << silent.paired();
    // Each slot that was paired parked again at once, silent viewer or not.
    EXPECT_TRUE(relay.waitFor(std::string("parked ") + kId, SharingState::relaySlots + 10)) << relay.log();

    int tries = 0;
    auto v = loginThroughRelay(relay.port(), "127.0.0.4", &tries);
    ASSERT_TRUE(v) << "not admitted in " << tries - 1 << " tries\n" << relay.log();
    EXPECT_TRUE(v->waitFor(Msg::frame));
    std::printf("figure: admitted at try %d; silent viewers paired %ld, greeted by the host %ld\n", tries,
                silent.paired(), silent.greeted());
    // The host waits for at most its share of each address's answers.
    EXPECT_LE(engine->pendingHandshakes(), 2u * 8u + 1u);
    // They are given up for want of an answer, and the host knew where they
    // came from: the relay told it.
    EXPECT_TRUE(test::pumpUntil([&] {
        return logged("ilk yanıt zamanında gelmedi") > 0 &&
               logged("son kaynak 127.0.0.2 (aracı sunucu üzerinden)") +
                       logged("son kaynak 127.0.0.3 (aracı sunucu üzerinden)") > 0;
    }, 15s));
    silent.stop();
}

// A relay that knows only "HOST <id>" parks the keyed line under the whole
// text and says nothing: the host must still be found under its ID.
TEST_F(RelayIntake, AHostWithAndWithoutAKeyServesThroughARelayThatKnowsOnlyThePlainLine) {
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "with a machine key" : "without one");
        test::MinimalRelay relay;
        start(relay.port(), keyed ? MachineKey::generate() : nullptr);
        ASSERT_TRUE(test::pumpUntil([&] { return relay.parked(kId) == SharingState::relaySlots; }, 30s))
            << relay.parked(kId) << " parked under the ID";
        auto v = TestViewer::viaRelay(relay.port(), kId);
        ASSERT_EQ(v->login(kUnattended, 20), Outcome::accepted);
        EXPECT_TRUE(v->waitFor(Msg::frame));
        v->close();
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0 && engine->relaySlots().running() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        engine.reset();
    }
}

}  // namespace
