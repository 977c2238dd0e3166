// The address book's file and passwords, against the real file system and
// the test session's gnome-keyring (run through scripts/test-session.sh).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocale>
#include <QRegularExpression>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "book/book.h"
#include "core/keychain.h"
#include "tests/book/qt_print.h"
#include "tests/book/secret_lookup.h"
#include "tests/support/file_permission_bypass.h"
#include "tests/support/temp_home.h"

using namespace morvask;
namespace fs = std::filesystem;

namespace {

// Checks how Book keeps its entries in a JSON file and their passwords in the keyring. The file
// tests put raw text on one side, through spit() and slurp(), and Book::load() or Book::save() on
// the other, so reader and writer are also tested apart from each other. Each of them has a
// TempHome of its own. The order tests sort lists in memory under changing default locales. The
// password tests use the session's keyring with fresh uids and look items up outside Book as well.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
// Creates the folder too, because a test may write the book before any save has made it. An
// existing file is truncated in place and keeps its permission bits.
void spit(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
// Takes UTF-8 text in the order uid, name, id, which is also the member order of the saved file.
BookEntry entry(const char* uid, const char* name, const char* id) {
    return BookEntry{QString::fromUtf8(uid), QString::fromUtf8(name), QString::fromUtf8(id)};
}
QStringList names(const QList<BookEntry>& list) {
    QStringList out;
    for (const auto& e : list) out << e.name;
    return out;
}

class BookFileTest : public testing::Test {
protected:
    test::TempHome home;
    // Spelled out here and not taken from Book::file(), so that a changed location is noticed.
    fs::path bookFile() const { return fs::path(home.path()) / ".local/share/Morvask/addressbook.json"; }
};

}  // namespace

TEST_F(BookFileTest, FileIsInTheDataFolder) { EXPECT_EQ(Book::file().toStdString(), bookFile().string()); }

TEST_F(BookFileTest, MissingFileIsAnEmptyBookAndAnEmptyBookIsAnEmptyArray) {
    EXPECT_TRUE(Book::load().isEmpty());
    // An empty optional from save() means success; a value would be the error.
    EXPECT_EQ(Book::save({}), std::nullopt);
    EXPECT_EQ(slurp(bookFile()), "[]");
    EXPECT_TRUE(Book::load().isEmpty());
}

TEST_F(BookFileTest, WriterIsCompactInMemberOrderWithEscapedSlashes) {
    const QList<BookEntry> list = {
        entry("A-1", "Ofis", "123456789"),
        entry("B-2", "Ev/çalışma \"ana\" \\ masa", "10.0.0.5:7770"),
        entry("C-3", "sekme\tsatır\nbiter\x01", "ev.example.net/x"),
    };
    EXPECT_EQ(Book::save(list), std::nullopt);
    EXPECT_EQ(slurp(bookFile()),
              "[{\"uid\":\"A-1\",\"name\":\"Ofis\",\"id\":\"123456789\"},"
              "{\"uid\":\"B-2\",\"name\":\"Ev\\/çalışma \\\"ana\\\" \\\\ masa\",\"id\":\"10.0.0.5:7770\"},"
              "{\"uid\":\"C-3\",\"name\":\"sekme\\tsatır\\nbiter\\u0001\",\"id\":\"ev.example.net\\/x\"}]");
    EXPECT_EQ(Book::load(), list);  // same entries, same order
}

TEST_F(BookFileTest, FilesOfOtherWritersLoad) {
    struct Case {
        const char* what;
        const char* json;
        QList<BookEntry> want;
    };
    const Case cases[] = {
        {"pretty, members in another order, unknown members",
         "[\n  {\n    \"id\" : \"123456789\",\n    \"extra\" : [1, {\"x\": null}],\n    \"name\" : \"Ofis\",\n"
         "    \"uid\" : \"U1\"\n  },\r\n\t{\"name\":\"Ev\",\"uid\":\"U2\",\"id\":\"192.168.1.4:7000\",\"n\":3}\n]\n",
         {entry("U1", "Ofis", "123456789"), entry("U2", "Ev", "192.168.1.4:7000")}},
        {"escapes of every kind",
         R"([{"uid":"U","name":"\u0130zmir \/ \u00e7ay \ud83d\ude00","id":"a\/b"}])",
         {entry("U", "İzmir / çay 😀", "a/b")}},
        {"slashes not escaped", R"([{"uid":"U","name":"a/b","id":"x/y"}])", {entry("U", "a/b", "x/y")}},
        {"empty texts are still strings", R"([{"uid":"","name":"","id":""}])", {entry("", "", "")}},
        {"empty array with white space", " [ ] ", {}},
    };
    for (const auto& c : cases) {
        spit(bookFile(), c.json);
        EXPECT_EQ(Book::load(), c.want) << c.what;
    }
}

TEST_F(BookFileTest, OneBadElementOrABadFileIsAnEmptyBook) {
    // One bad element empties the whole list: the text whose third entry lacks an id loads as
    // nothing, not as two entries. A number as id, a null name and elements that are not objects
    // count as bad; so do a top-level object and text after the array.
    const char* bad[] = {
        "",
        "not json",
        "{\"uid\":\"U\",\"name\":\"N\",\"id\":\"1\"}",
        "[{\"uid\":\"U1\",\"name\":\"A\",\"id\":\"1\"},{\"uid\":\"U2\",\"name\":\"B\",\"id\":\"2\"},"
        "{\"uid\":\"U3\",\"name\":\"C\"}]",
        "[{\"uid\":\"U\",\"name\":\"N\",\"id\":123456789}]",
        "[{\"uid\":\"U\",\"name\":null,\"id\":\"1\"}]",
        "[{\"uid\":\"U\",\"name\":\"N\",\"id\":\"1\"},7]",
        "[{\"uid\":\"U\",\"name\":\"N\",\"id\":\"1\"},[]]",
        "[{\"uid\":\"U\",\"name\":\"N\",\"id\":\"1\"}",
        "[{\"uid\":\"U\",\"name\":\"N\",\"id\":\"1\"}] trailing",
        "\xFF\xFE[]",
    };
    for (const char* json : bad) {
        spit(bookFile(), json);
        EXPECT_TRUE(Book::load().isEmpty()) << json;
    }
    // The file has to go first, because create_directories cannot make a folder where a regular
    // file stands.
    fs::remove(bookFile());
    fs::create_directories(bookFile());  // a folder where the file should be
    EXPECT_TRUE(Book::load().isEmpty());
}

TEST_F(BookFileTest, UnknownMembersAreDroppedBySaving) {
    // The members are also out of order, so the saved text shows both that extra and pw are
    // dropped and that the order returns to uid, name, id.
    spit(bookFile(), R"([{"extra":"x","id":"1","name":"N","uid":"U","pw":"never here"}])");
    const auto list = Book::load();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(Book::save(list), std::nullopt);
    EXPECT_EQ(slurp(bookFile()), R"([{"uid":"U","name":"N","id":"1"}])");
}

TEST_F(BookFileTest, FileThatDoesNotLoadIsKeptBesideTheBookBeforeBeingReplaced) {
    // The comma between the second entry's name and id is missing. That makes the whole text
    // unloadable, though a person can still read both entries in it.
    const std::string broken =
        R"([{"uid":"U1","name":"Elle yazılmış","id":"1"},{"uid":"U2","name":"virgül eksik" "id":"2"}])";
    spit(bookFile(), broken);
    ASSERT_TRUE(Book::load().isEmpty());
    EXPECT_EQ(Book::save({entry("N", "Yeni", "5")}), std::nullopt);
    EXPECT_EQ(slurp(bookFile().string() + ".bak"), broken);
    EXPECT_EQ(Book::load().size(), 1);

    // A good book is not copied again: the kept file stays the broken one.
    EXPECT_EQ(Book::save({entry("N", "Yeni", "5"), entry("M", "İkinci", "6")}), std::nullopt);
    EXPECT_EQ(slurp(bookFile().string() + ".bak"), broken);
}

// Contacts' names and addresses are the user's alone: the book and the copy
// kept of an unloadable one are 0600, a wider book is narrowed when saved.
TEST_F(BookFileTest, TheBookIsPrivateAndAWiderOneIsNarrowedWhenSaved) {
    // lstat reports on the path itself and does not follow a link. The mask drops the file type
    // and keeps the permission, setuid, setgid and sticky bits.
    auto mode = [](const fs::path& p) {
        // Zeroed, so a path that does not exist gives mode 0 and fails the comparison.
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    ASSERT_EQ(Book::save({entry("N", "Yeni", "5")}), std::nullopt);
    EXPECT_EQ(mode(bookFile()), 0600u);
    EXPECT_EQ(mode(bookFile().parent_path()), 0700u);

    // This text does not load, so the next save handles two files, the book and its .bak copy, and
    // both have to end up 0600.
    spit(bookFile(), "bozuk");
    // spit() has reused the 0600 file of the first save without touching its bits, so they are
    // widened by hand.
    fs::permissions(bookFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read);
    ASSERT_EQ(mode(bookFile()), 0644u);
    ASSERT_EQ(Book::save({entry("N", "Yeni", "5")}), std::nullopt);
    EXPECT_EQ(mode(bookFile()), 0600u);
    EXPECT_EQ(mode(bookFile().string() + ".bak"), 0600u);
}

TEST_F(BookFileTest, SaveIntoAFolderThatCannotBeWrittenSaysSoAndKeepsTheOldFile) {
    const QList<BookEntry> old = {entry("U1", "Ofis", "123456789")};
    ASSERT_EQ(Book::save(old), std::nullopt);
    const std::string before = slurp(bookFile());
    const fs::path folder = bookFile().parent_path();

    // The folder is made read-only for its owner, and the save runs in a probe
    // program. Root writes anywhere through its capabilities, so the probe,
    // when started by root, runs without those that bypass file permissions:
    // as the folder's owner it is then refused exactly as any user is, and it
    // runs from wherever the build tree lies (no second user needs to reach it).
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;
    if (root && !test::canDropFilePermissionBypass()) {
        // GTEST_SKIP returns from the test, so the folder's permissions are put back before it.
        fs::permissions(folder, fs::perms::owner_all);
        GTEST_SKIP() << "running as root without CAP_SETPCAP: cannot take away root's file permission bypass";
    }
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Put together before fork(), so the child only has to hand the path to execl.
    const std::string probe = std::string(MORVASK_BIN_DIR) + "/tests/book/book_save_probe";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's standard output becomes the pipe. Exit code 3 means that the capabilities could
    // not be dropped, 127 that the probe could not be started; both fail the status check below.
    // _exit leaves out the exit handlers and buffered output that the child inherited from the
    // test program.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (root && !test::dropFilePermissionBypass()) ::_exit(3);
        ::execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now; were it open, read() would never report the end of
    // the pipe. Reading to the end before waitpid also keeps the probe from blocking on a full
    // pipe.
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Comes before the ASSERT, which could otherwise leave the test with the folder still
    // read-only.
    fs::permissions(folder, fs::perms::owner_all);
    // WEXITSTATUS has a meaning only when WIFEXITED holds, that is when no signal ended the probe.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(said, "Adres defteri kaydedilemedi: " + folder.string() + " klasörüne yazılamıyor.");
    EXPECT_EQ(slurp(bookFile()), before);
    EXPECT_EQ(Book::load(), old);
    for (const auto& f : fs::directory_iterator(folder))  // no temporary file left behind
        EXPECT_EQ(f.path().filename(), "addressbook.json");
}

TEST(BookUid, FreshUidsAreCanonicalUpperCaseUuids) {
    // Anchored at both ends, so braces around the uid fail the match, as do lower-case digits.
    const QRegularExpression form(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const QString a = Book::newUid(), b = Book::newUid();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(form.match(b).hasMatch()) << b.toStdString();
    EXPECT_NE(a, b);
}

TEST(BookOrder, NamesSortByLocaleIgnoringCaseAndKeepTheOrderOfEqualNames) {
    struct Case {
        QStringList stored, shown;
    };
    // Names that differ only in case keep their stored order: Alpha, alpha stays that way in one
    // case and alpha, Alpha in the next. A sort that broke such ties by case would fail one of the
    // two.
    const Case cases[] = {
        {{"cem", "Bora", "ali"}, {"ali", "Bora", "cem"}},
        {{"Bora", "cem", "ali"}, {"ali", "Bora", "cem"}},
        {{"beta", "Alpha", "alpha"}, {"Alpha", "alpha", "beta"}},
        {{"beta", "alpha", "Alpha"}, {"alpha", "Alpha", "beta"}},
        {{"Ev", "ev", "EV", "Av"}, {"Av", "Ev", "ev", "EV"}},
        {{}, {}},
    };
    // One expected order serves all four locales, C included, where a plain byte comparison would
    // put Bora before ali.
    for (const char* locale : {"C", "en_US", "tr_TR", "de_DE"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        for (const auto& c : cases) {
            QList<BookEntry> list;
            for (const auto& n : c.stored) list.append(BookEntry{n, n, QStringLiteral("1")});
            Book::sortForDisplay(list);
            EXPECT_EQ(names(list), c.shown) << locale << ": " << c.stored.join(',').toStdString();
        }
    }
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::system());
}

TEST(BookOrder, TurkishLettersSortAsTurkishInTheTurkishLocaleAndWithoutALocale) {
    for (const char* locale : {"tr_TR", "C"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
        QList<BookEntry> list;
        for (const char* n : {"Zeynep", "şule", "İzmir", "Sinan", "çağrı", "Cem", "ümit", "Ufuk", "ömer", "Oya"})
            list.append(entry("U", n, "1"));
        Book::sortForDisplay(list);
        // The accented letters count as letters of their own after the plain ones. Compared by
        // base letter, çağrı would come before Cem (a before e) and ömer before Oya (m before y);
        // here both come after.
        EXPECT_EQ(names(list),
                  (QStringList{"Cem", "çağrı", "İzmir", "Oya", "ömer", "Sinan", "şule", "Ufuk", "ümit", "Zeynep"}))
            << locale;
    }
    QLocale::setDefault(QLocale::system());
}

namespace {
class BookPasswordTest : public testing::Test {
protected:
    // Stores and removes a trial item, so a missing Secret Service stops the test here with a hint
    // and does not show up as password mismatches. set() takes the value first, then service and
    // account.
    void SetUp() override {
        if (!Keychain::set("probe", "Morvask.probe", "p"))
            FAIL() << "no Secret Service answers; run the tests through scripts/test-session.sh";
        Keychain::remove("Morvask.probe", "p");
    }
    // Runs even after a failed ASSERT, so the passwords of all entries handed out by fresh() leave
    // the keyring.
    void TearDown() override {
        for (const auto& e : made) Book::forgetPassword(e);
    }
    // A new uid for each entry keeps the tests apart in the shared keyring. The entry is returned
    // as a copy, because a later append may move the elements of `made`.
    BookEntry fresh(const char* name) {
        made.append(BookEntry{Book::newUid(), QString::fromUtf8(name), QStringLiteral("123456789")});
        return made.last();
    }
    QList<BookEntry> made;
};
}  // namespace

TEST_F(BookPasswordTest, PasswordIsTheKeyringItemOfTheBookServiceAndTheUid) {
    const BookEntry e = fresh("Ofis");
    EXPECT_EQ(Book::password(e), QString());
    EXPECT_TRUE(Book::setPassword(QStringLiteral("gizli şifre/1"), e));
    EXPECT_EQ(Book::password(e), QStringLiteral("gizli şifre/1"));
    // Read without Book, which pins down the service name and the use of the uid as account.
    EXPECT_EQ(test::secretToolLookup("Morvask.book", e.uid.toStdString()), "gizli şifre/1");

    EXPECT_TRUE(Book::setPassword(QStringLiteral("yenisi"), e));
    EXPECT_EQ(Book::password(e), QStringLiteral("yenisi"));

    EXPECT_TRUE(Book::setPassword(QString(), e));  // empty text removes the item
    EXPECT_EQ(Book::password(e), QString());
    // A null QString equals an empty one, so password() alone could not tell a removed item from
    // one holding an empty text; nullopt can.
    EXPECT_EQ(test::secretToolLookup("Morvask.book", e.uid.toStdString()), std::nullopt);
}

TEST_F(BookPasswordTest, EntriesWithTheSameNameHaveSeparateItems) {
    BookEntry a = fresh("Ofis"), b = fresh("Ofis");
    // Changes the copy only. TearDown works from the entry in `made`, whose uid is the same, and
    // the uid is what names the item.
    b.id = QStringLiteral("10.0.0.9");
    Book::setPassword(QStringLiteral("aaa"), a);
    Book::setPassword(QStringLiteral("bbb"), b);
    EXPECT_EQ(Book::password(a), QStringLiteral("aaa"));
    EXPECT_EQ(Book::password(b), QStringLiteral("bbb"));
    Book::forgetPassword(a);  // what deleting an entry does
    EXPECT_EQ(Book::password(a), QString());
    EXPECT_EQ(Book::password(b), QStringLiteral("bbb"));
    EXPECT_EQ(test::secretToolLookup("Morvask.book", a.uid.toStdString()), std::nullopt);
}

TEST_F(BookPasswordTest, PasswordsNeverReachTheFile) {
    // This fixture has no home of its own, so without this the save below would write to the
    // session's book.
    test::TempHome home;
    const BookEntry e = fresh("Ofis");
    Book::setPassword(QStringLiteral("dosyada-olmamalı"), e);
    ASSERT_EQ(Book::save({e}), std::nullopt);
    // Searches for the plain ASCII start of the password, so the result does not depend on how the
    // writer would encode its Turkish letter.
    EXPECT_EQ(slurp(Book::file().toStdString()).find("dosyada"), std::string::npos);
}
