// Runs against the real gnome-keyring that the test command starts inside
// its own D-Bus session; checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <string>

#include "core/keychain.h"
#include "core/store.h"
#include "tests/support/shell.h"

using namespace morvask;

namespace {
// Runs a shell command, feeding `input` to it when given, and returns its output.
std::string run(const std::string& cmd, const std::string& input = {}) {
    // An empty input means that nothing is fed, so an empty secret cannot be stored this way.
    if (input.empty()) return test::shellOutput(cmd);
    // With input, the command's own output is not returned.
    test::shellInput(cmd, input);
    return {};
}

// Makes sure that a Secret Service takes items, then clears the items the tests use. The keyring
// outlives a single test, so without this a test would see what the one before it stored.
class KeychainTest : public testing::Test {
protected:
    void SetUp() override {
        if (run("secret-tool lookup service Morvask.probe account none >/dev/null 2>&1; echo $?").empty())
            GTEST_SKIP() << "secret-tool is missing";
        // A store that does not answer is a failure, not a skip. After a fatal failure in SetUp,
        // gtest does not run the test body.
        if (!Keychain::set("probe", "Morvask.probe", "p"))
            FAIL() << "no Secret Service answers; run the tests through the README's test command";
        Keychain::remove("Morvask.probe", "p");
        Keychain::remove("Morvask.unattended", "host");
        Keychain::remove("Morvask.book", "host");
    }
};
}  // namespace

TEST_F(KeychainTest, StoredItemIsFoundBySecretTool) {
    ASSERT_TRUE(Keychain::set("gizli-şifre 1", "Morvask.unattended", "host"));
    // secret-tool must give back the same bytes, which include non-ASCII letters and have no line
    // end added.
    EXPECT_EQ(run("secret-tool lookup service Morvask.unattended account host"), "gizli-şifre 1");
}

TEST_F(KeychainTest, ItemStoredBySecretToolIsRead) {
    // secret-tool reads the secret from its standard input, so it never stands in the command
    // line.
    run("secret-tool store --label=test service Morvask.book account host", "dışarıdan");
    EXPECT_EQ(Keychain::get("Morvask.book", "host"), "dışarıdan");
}

TEST_F(KeychainTest, SetReplacesGetReadsDeleteRemoves) {
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), std::nullopt);
    ASSERT_TRUE(Keychain::set("one", "Morvask.unattended", "host"));
    ASSERT_TRUE(Keychain::set("two", "Morvask.unattended", "host"));
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), "two");
    // search --all prints one line starting with "secret" for each match, so a count of 1 shows
    // that the second set replaced the item. Reading back "two" alone could not rule out a
    // leftover duplicate.
    EXPECT_EQ(run("secret-tool search --all service Morvask.unattended account host 2>/dev/null | grep -c '^secret'"),
              "1\n");
    Keychain::remove("Morvask.unattended", "host");
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), std::nullopt);
    // Nothing to expect here: removing an item that does not exist just has to return quietly.
    Keychain::remove("Morvask.unattended", "never-stored");
}

// Both items have the same account, so only the service name keeps them apart, also when one is
// removed.
TEST_F(KeychainTest, ServicesKeepSeparateItems) {
    ASSERT_TRUE(Keychain::set("a", "Morvask.unattended", "host"));
    ASSERT_TRUE(Keychain::set("b", "Morvask.book", "host"));
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), "a");
    EXPECT_EQ(Keychain::get("Morvask.book", "host"), "b");
    Keychain::remove("Morvask.book", "host");
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), "a");
}

TEST_F(KeychainTest, StoreUsesTheUnattendedItem) {
    ASSERT_TRUE(Store::saveUnattendedPassword("katılımsız"));
    EXPECT_EQ(Store::loadUnattendedPassword(), "katılımsız");
    EXPECT_EQ(run("secret-tool lookup service Morvask.unattended account host"), "katılımsız");
}

TEST_F(KeychainTest, InvalidUtf8ValueIsRefused) {
    // The bytes FF and FE never occur in valid UTF-8.
    EXPECT_FALSE(Keychain::set(std::string("\xFF\xFE"), "Morvask.unattended", "host"));
    // SetUp removed this item, so finding none shows that the refused value left nothing behind.
    EXPECT_EQ(Keychain::get("Morvask.unattended", "host"), std::nullopt);
}
