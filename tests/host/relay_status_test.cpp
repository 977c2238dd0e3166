// What the sharing engine shows on the status line about its ID at the
// relay: the real engine with its real relay slots and the machine key in
// the real Secret Service, against the real morvask-relay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/keychain.h"
#include "host/injector.h"
#include "host/relay_slots.h"
#include "host/sharing_engine.h"
#include "platform/dispatch.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_env.h"
#include "tests/support/relay_claim_client.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::QtEnv(false));

class RelayStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay.port())).c_str(), 1);
        state->relayId.set("123456789");
        state->oneTimePassword.set("111111");
        options.port = test::freePort();
        options.relaySlots = true;
        options.threads = &threads;
    }
    void TearDown() override {
        if (engine) engine->stopShare();
        test::pumpUntil([&] { return !engine || engine->relaySlots().running() == 0; }, 10s);
        ::unsetenv("MORVASK_RELAY");
    }
    void startSharing() {
        engine = SharingEngine::create(state, ui, makeQtDispatch(), nullptr, options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    bool statusSeen(const std::string& s) {
        return test::pumpUntil([&] {
            for (const auto& x : ui->statuses())
                if (x == s) return true;
            return false;
        }, 10s);
    }

    // First, so that it goes last: it joins the test's threads.
    ThreadOwner threads;
    test::RelayProcess relay;
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    std::shared_ptr<test::ScriptedHostUi> ui = std::make_shared<test::ScriptedHostUi>();
    SharingOptions options;
    std::shared_ptr<SharingEngine> engine;
};

}  // namespace

TEST_F(RelayStatusTest, IdClaimedByAnotherMachineIsReportedAfterTheSharingLine) {
    if (!Keychain::set("probe", "Morvask.probe", "p")) GTEST_SKIP() << "this variant needs the Secret Service";
    Keychain::remove("Morvask.probe", "p");
    // Somebody else's key claimed this ID first.
    const auto rival = MachineKey::generate();
    test::TcpClient squatter(relay.port());
    ASSERT_TRUE(test::claimId(squatter, "123456789", *rival));
    ASSERT_TRUE(relay.waitFor("claimed 123456789"));

    startSharing();
    const std::string taken = std::string(kRelayIdTaken) + "123 456 789";
    ASSERT_TRUE(statusSeen(taken)) << relay.log();
    const auto all = ui->statuses();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "Paylaşım açık. ID: 123 456 789" + std::string(
        x11Desktop()->inputAvailable() ? "" : kNoInputSuffix)) << "the notice comes after the sharing line";
    EXPECT_EQ(all.back(), taken);
    // The machine's own key is in the Secret Service now, and it is not the rival's.
    const auto own = MachineKey::loadOrCreate();
    ASSERT_TRUE(own);
    EXPECT_NE(own->publicKey(), rival->publicKey());
}

TEST_F(RelayStatusTest, WithoutASecretServiceTheIdIsSaidToBeUnprotected) {
    if (Keychain::set("probe", "Morvask.probe", "p")) {
        Keychain::remove("Morvask.probe", "p");
        GTEST_SKIP() << "this variant runs without the Secret Service";
    }
    startSharing();
    EXPECT_TRUE(statusSeen(std::string(kRelayNoKeyStore) + "123 456 789"));
    ASSERT_TRUE(relay.waitFor("parked 123456789", 6)) << "the plain line still parks";
    EXPECT_EQ(relay.count("claimed"), 0);
}
