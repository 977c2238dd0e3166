// The secret store when the Secret Service takes the calls and never
// answers: every operation gives up in bounded time and fails as when no
// Secret Service exists, and the calls after one that ran out fail at once.
#include <gtest/gtest.h>

#include <chrono>

#include "core/keychain.h"
#include "core/store.h"
#include "tests/support/silent_secret_service.h"

using namespace morvask;
using Clock = std::chrono::steady_clock;

TEST(KeychainWithASilentSecretService, GivesUpAsIfThereWereNoneAndThenFailsAtOnce) {
    test::SilentSecretService silent;

    // A liveness bound, not a speed figure: without one, the call waits for ever.
    const auto t0 = Clock::now();
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), std::nullopt);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));

    // The store now counts as absent: these neither wait nor store anything.
    const auto t1 = Clock::now();
    EXPECT_FALSE(Keychain::set("x", "Morvask.unattended", "host"));
    Keychain::remove("Morvask.unattended", "host");
    EXPECT_FALSE(Store::saveUnattendedPassword("x"));
    EXPECT_EQ(Store::loadUnattendedPassword(), std::nullopt);
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(1));
}
