/*
 * Checks what Store keeps on disk and in the settings: the data folder, the ID file, the
 * unattended flag and the relay address, along with their access modes. The fixture gives each of
 * its tests a TempHome, and the tests plant or damage files there, call Store, and then read the
 * files back directly. Settings go through QSettings, so tests that depend on an unset value
 * remove that key first. The random digits and the service name need no home folder and are tested
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/store.h"
#include "tests/support/temp_home.h"

using namespace morvask;
namespace fs = std::filesystem;

namespace {
std::string slurp(const fs::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before Store reads it.
    std::ofstream(p, std::ios::binary) << s;
}
// The form of a generated ID. It is stricter than what a stored one needs: "012345678" in the file
// is accepted as it is.
bool nineDigitsNoLeadingZero(const std::string& id) {
    return id.size() == 9 && id[0] != '0' && id.find_first_not_of("0123456789") == std::string::npos;
}
}  // namespace

class StoreTest : public testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no two tests share this member.
    test::TempHome home;
    fs::path idFile() const { return fs::path(home.path()) / ".local/share/Morvask/id.txt"; }
};

TEST_F(StoreTest, DirIsCreatedUnderTheDataHome) {
    const std::string dir = Store::dir();
    EXPECT_EQ(dir, home.path() + "/.local/share/Morvask");
    EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(StoreTest, MissingIdIsGeneratedAndKept) {
    const std::string id = Store::loadID();
    EXPECT_TRUE(nineDigitsNoLeadingZero(id)) << id;
    EXPECT_EQ(slurp(idFile()), id);  // no line end
    // The second call has to read the file, since a newly drawn ID would almost surely differ.
    EXPECT_EQ(Store::loadID(), id);
}

TEST_F(StoreTest, ValidIdWithLineEndIsReturnedAndFileLeftAlone) {
    spit(idFile(), "012345678\n");
    EXPECT_EQ(Store::loadID(), "012345678");
    EXPECT_EQ(slurp(idFile()), "012345678\n");
}

TEST_F(StoreTest, MalformedIdIsReplaced) {
    // One digit too few, one too many, a letter, a space, bytes that are not UTF-8, and an empty
    // file.
    for (const char* bad : {"12345678", "1234567890", "1234a6789", "1234 6789", "\xFF\xFE", ""}) {
        spit(idFile(), bad);
        const std::string id = Store::loadID();
        EXPECT_TRUE(nineDigitsNoLeadingZero(id)) << bad;
        EXPECT_EQ(slurp(idFile()), id) << bad;
    }
}

TEST_F(StoreTest, DataFolderBlockedByAFileStillGivesAnId) {
    // A plain file stands where the folder should be, so the ID cannot be saved, and loadID must
    // still return one.
    spit(fs::path(home.path()) / ".local/share/Morvask", "not a folder");
    const std::string a = Store::loadID();
    EXPECT_TRUE(nineDigitsNoLeadingZero(a));
    EXPECT_TRUE(nineDigitsNoLeadingZero(Store::loadID()));  // a new one each start, never a crash
}

TEST_F(StoreTest, IdFileThatIsAFolderStillGivesAnId) {
    fs::create_directories(idFile());  // neither readable as text nor replaceable
    EXPECT_TRUE(nineDigitsNoLeadingZero(Store::loadID()));
}

TEST(StoreRandom, DigitCountsAndAlphabet) {
    EXPECT_EQ(Store::randomDigits(0), "");
    // A negative count is treated like zero.
    EXPECT_EQ(Store::randomDigits(-3), "");
    const std::string six = Store::randomDigits(6);
    EXPECT_EQ(six.size(), 6u);
    EXPECT_EQ(six.find_first_not_of("0123456789"), std::string::npos);
}

TEST(StoreRandom, EveryDigitAppearsRoughlyEvenly) {
    // 20000 digits: each expected 2000 times; a bias from keeping 250..255
    // would push 0..5 to about 2024 and is not what this checks; a broken
    // mapping (a digit never drawn, or one drawn twice as often) is.
    const std::string s = Store::randomDigits(20000);
    int counts[10] = {};
    for (char c : s) counts[c - '0']++;
    // The count of one digit has a standard deviation of about 42 (the root of 20000 * 0.1 * 0.9).
    // The bounds lie 300 away, about seven deviations, so an even draw practically never fails
    // here.
    for (int d = 0; d < 10; ++d) {
        EXPECT_GT(counts[d], 1700) << d;
        EXPECT_LT(counts[d], 2300) << d;
    }
}

TEST_F(StoreTest, UnattendedFlagDefaultsOffAndPersists) {
    // Without this, a value left in the settings would hide the default.
    QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).remove(QStringLiteral("unattended"));
    EXPECT_FALSE(Store::unattendedEnabled());
    Store::setUnattendedEnabled(true);
    EXPECT_TRUE(Store::unattendedEnabled());
    Store::setUnattendedEnabled(false);
    EXPECT_FALSE(Store::unattendedEnabled());
}

TEST_F(StoreTest, RelayAddressComesFromEnvironmentThenSettingThenDefault) {
    QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).remove(QStringLiteral("relay"));
    ::unsetenv("MORVASK_RELAY");
    EXPECT_EQ(Store::relayAddress(), "127.0.0.1:7771");

    Store::setRelayAddress("relay.example.net:9000");
    // Read past Store, to pin the key name "relay" under which the address is kept.
    EXPECT_EQ(QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).value(QStringLiteral("relay")).toString(),
              QStringLiteral("relay.example.net:9000"));
    EXPECT_EQ(Store::relayAddress(), "relay.example.net:9000");

    ::setenv("MORVASK_RELAY", "10.0.0.5", 1);
    // The variable wins over the stored setting and is returned as written, with no port added.
    EXPECT_EQ(Store::relayAddress(), "10.0.0.5");
    ::setenv("MORVASK_RELAY", "", 1);  // set but empty: not an address
    EXPECT_EQ(Store::relayAddress(), "relay.example.net:9000");

    ::unsetenv("MORVASK_RELAY");
    // A setting of spaces only counts as none, so the default comes back.
    Store::setRelayAddress("  ");
    EXPECT_EQ(Store::relayAddress(), "127.0.0.1:7771");
    // Leaves no relay address behind in the settings.
    QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).remove(QStringLiteral("relay"));
}

namespace {
unsigned modeOf(const fs::path& p) {
    // Zeroed, so that a path lstat cannot read gives mode 0 and fails the comparison.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file type but keeps the setuid, setgid and sticky bits, so these would also break
    // a match with 0700 or 0600.
    return st.st_mode & 07777;
}
}  // namespace

// The data folder, the folders made for it and every file written there,
// and the settings file and its folder, are the user's alone; wider ones
// are narrowed on the next use or write.
TEST_F(StoreTest, DataAndSettingsArePrivateAndWiderOnesAreNarrowed) {
    const std::string dir = Store::dir();
    for (const fs::path p : {fs::path(home.path()) / ".local", fs::path(home.path()) / ".local/share", fs::path(dir)})
        EXPECT_EQ(modeOf(p), 0700u) << p;
    Store::loadID();
    EXPECT_EQ(modeOf(idFile()), 0600u);
    // The value does not matter; the write makes sure that the settings file exists before its
    // mode is read.
    Store::setUnattendedEnabled(false);
    // QSettings itself tells where its file is, so the path is not repeated here.
    const fs::path conf = QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).fileName().toStdString();
    EXPECT_EQ(modeOf(conf), 0600u) << conf;
    EXPECT_EQ(modeOf(conf.parent_path()), 0700u) << conf.parent_path();

    // Opened up by someone: narrowed on the next write (or use, for the
    // folder).
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(conf.parent_path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // "bozuk" is not an ID, so loadID has to write the file again; a valid ID would be returned
    // without a write. Writing into the existing file does not change its mode, which is widened
    // next.
    spit(idFile(), "bozuk");
    fs::permissions(idFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Confirms that the file really was opened up; otherwise the 0600 below would prove nothing.
    EXPECT_EQ(modeOf(idFile()), 0644u);
    // One call covers both: it uses the folder and rewrites the ID file.
    Store::loadID();
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(idFile()), 0600u);
    // Writing one setting has to narrow both the settings file and its folder.
    Store::setRelayAddress("relay.example.net:9000");
    EXPECT_EQ(modeOf(conf), 0600u);
    EXPECT_EQ(modeOf(conf.parent_path()), 0700u);
    QSettings(QStringLiteral("Morvask"), QStringLiteral("Morvask")).remove(QStringLiteral("relay"));
}

// Unattended passwords are stored under this name, so a change would leave saved ones unfound.
TEST(StoreNames, UnattendedService) { EXPECT_EQ(Store::uService(), "Morvask.unattended"); }
