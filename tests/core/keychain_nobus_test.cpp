// Runs with a session bus address that leads nowhere: no Secret Service.
#include <gtest/gtest.h>

#include "core/keychain.h"
#include "core/store.h"

using namespace morvask;

TEST(KeychainWithoutSecretService, FailsPlainlyWithoutFallback) {
    EXPECT_FALSE(Keychain::set("x", "Morvask.unattended", "host"));
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), std::nullopt);
    Keychain::remove("Morvask.unattended", "host");
    EXPECT_FALSE(Store::saveUnattendedPassword("x"));
    EXPECT_EQ(Store::loadUnattendedPassword(), std::nullopt);
}
