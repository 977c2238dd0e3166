// The machine key in the real Secret Service (gnome-keyring that the test
// command starts), checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <string>

#include "core/keychain.h"
#include "core/machine_key.h"
#include "tests/support/shell.h"

using namespace morvask;

namespace {

// Removes the machine key before and after each test, so loadOrCreate starts from an empty store
// and no test key stays in the keyring.
class MachineKeyTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Keychain::set("probe", "Morvask.probe", "p"))
            FAIL() << "no Secret Service answers; run the tests through the README's test command";
        Keychain::remove("Morvask.probe", "p");
        Keychain::remove(kMachineKeyService, kMachineKeyAccount);
    }
    void TearDown() override { Keychain::remove(kMachineKeyService, kMachineKeyAccount); }
};

}  // namespace

TEST_F(MachineKeyTest, MadeOnceAndKeptUnderItsServiceAndAccount) {
    const auto first = MachineKey::loadOrCreate();
    ASSERT_TRUE(first);
    // The names are written out, while the fixture uses the constants. If a constant changed, this
    // lookup would come back empty, and keys stored under the old name would no longer be found.
    const std::string stored = test::shellOutput("secret-tool lookup service Morvask.relay account host");
    EXPECT_EQ(stored.size(), 44u) << "the 32-byte seed in base64";
    EXPECT_EQ(stored.find(base64(first->publicKey())), std::string::npos) << "the private part, not the public key";
    const auto again = MachineKey::loadOrCreate();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), first->publicKey());
    // Each signs so that the other's public key verifies it: the same key.
    const Challenge ch{7};
    EXPECT_TRUE(verifyClaim(first->publicKey(), ch, "000000001", again->proveClaim(ch, "000000001")));
}

TEST_F(MachineKeyTest, AStoredValueThatIsNoKeyIsReplaced) {
    // An empty value, text that does not decode, and good base64 of the wrong length: "QUJD" is
    // the three bytes "ABC", not 32.
    for (const char* junk : {"", "not base64 at all", "QUJD"}) {
        SCOPED_TRACE(junk);
        ASSERT_TRUE(Keychain::set(junk, kMachineKeyService, kMachineKeyAccount));
        const auto key = MachineKey::loadOrCreate();
        ASSERT_TRUE(key);
        // The second load shows that the replacement was stored; a key made only in memory would
        // differ each time.
        const auto kept = MachineKey::loadOrCreate();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->publicKey(), key->publicKey());
    }
}
