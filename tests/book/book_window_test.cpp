// The address-book window, its entry dialog and the filling of the connect
// card, on a private desktop (Xvfb + openbox) with the test session's
// keyring. Every dialog is answered by the test as a person would.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "book/book_controller.h"
#include "book/connect_card.h"
#include "book/entry_dialog.h"
#include "core/keychain.h"
#include "tests/book/desktop_env.h"
#include "tests/book/modal_script.h"
#include "tests/book/qt_print.h"
#include "tests/book/secret_lookup.h"
#include "tests/book/window_helpers.h"
#include "tests/support/qt_env.h"
#include "tests/support/temp_home.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"

using namespace morvask;
using namespace morvask::test;
namespace fs = std::filesystem;

namespace {

// Six bullets stand for a stored password of whatever length: "gizli" has five characters and
// "şifre 1" has seven, yet both rows are expected to show this same text.
const QString kBullets = QString(6, QChar(0x2022));

// Reads the file in binary so that two readings can be compared byte for byte. A file that cannot
// be opened gives an empty string, so the comparison only means something for a file that exists;
// the caller seeds one first.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Entries live in the book file and their passwords in the keyring under the entry's uid, so a
// test has to clean up both. The home is a member: it exists before SetUp and outlives TearDown,
// which still has to load the book to learn which passwords to forget.
class BookWindowTest : public testing::Test {
protected:
    // Probes the keyring by really storing a secret, then removes it again. A fatal failure here
    // makes googletest skip the test body, so no test runs half-way without a keyring.
    void SetUp() override {
        if (!Keychain::set("probe", "Morvask.probe", "p"))
            FAIL() << "no Secret Service answers; run the tests through scripts/test-session.sh";
        Keychain::remove("Morvask.probe", "p");
    }
    void TearDown() override {
        // Works from the saved list, not from what the test seeded. An entry that a test deletes
        // through the window is no longer found here, so its password must already have gone with
        // it.
        for (const auto& e : Book::load()) Book::forgetPassword(e);
    }
    // Stores entries (in this order) with their passwords, as if made earlier.
    void seed(const QList<std::pair<BookEntry, QString>>& entries) {
        // The list is saved in the order given, which need not be the order the table shows. Tests
        // seed before they make the controller, because its table is expected to be filled as soon
        // as it is constructed.
        QList<BookEntry> list;
        for (const auto& [e, pw] : entries) {
            list.append(e);
            if (!pw.isEmpty()) {
                // A failed ASSERT leaves only this helper, before the list is saved; the calling
                // test goes on.
                ASSERT_TRUE(Book::setPassword(pw, e));
            }
        }
        // std::nullopt is the success value of save; a failure carries something else.
        ASSERT_EQ(Book::save(list), std::nullopt);
    }
    // Each call makes a new uid, and the password is found by uid. A test that later looks up a
    // password must therefore keep the returned entry instead of building an equal-looking one.
    BookEntry entry(const char* name, const char* id) {
        return BookEntry{Book::newUid(), QString::fromUtf8(name), QString::fromUtf8(id)};
    }
    test::TempHome home;
};

}  // namespace

TEST_F(BookWindowTest, WindowHasItsSizeTitleColumnsAndButtons) {
    BookController c(nullptr, QString());
    QDialog* w = c.window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Adres defteri"));
    EXPECT_EQ(w->size(), QSize(520, 390));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // not resizable
    EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The table's 330 and the button bar's 60 below it add up to the window's height of 390.
    EXPECT_EQ(c.table()->geometry(), QRect(0, 0, 520, 330));
    const QStringList headers = {"İsim", "ID / IP", "Şifre"};
    const int widths[] = {200, 150, 100};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.table()->horizontalHeaderItem(i)->text(), headers[i]);
        EXPECT_EQ(c.table()->columnWidth(i), widths[i]);
    }
    // Frames are relative to the bar. The gaps are 8 wide (12 + 80 = 92, next button at 100; 188 +
    // 100 = 288, next at 296), and 13 above plus 34 of button leaves 13 below in a bar of 60.
    // Widening one button means moving those to its right.
    const struct {
        const char* title;
        QRect frame;
        const char* symbol;
        QColor base;
    } buttons[] = {{"Seç", {12, 13, 80, 34}, "checkmark", Brand::teal()},
                   {"Yeni", {100, 13, 80, 34}, "plus", Brand::slate()},
                   {"Düzenle", {188, 13, 100, 34}, "pencil", Brand::slate()},
                   {"Sil", {296, 13, 80, 34}, "trash", Brand::danger()}};
    for (const auto& b : buttons) {
        auto* p = dynamic_cast<FlatButton*>(c.button(QString::fromUtf8(b.title)));
        // ASSERT rather than EXPECT, since the next lines dereference the pointer.
        ASSERT_NE(p, nullptr) << b.title;
        EXPECT_EQ(p->geometry(), b.frame) << b.title;
        EXPECT_EQ(p->symbolName(), QString::fromUtf8(b.symbol)) << b.title;
        EXPECT_EQ(p->base(), b.base) << b.title;
        auto* bar = dynamic_cast<FlippedView*>(p->parentWidget());
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->geometry(), QRect(0, 330, 520, 60)) << b.title;
        EXPECT_EQ(bar->background(), Brand::back());
    }
}

TEST_F(BookWindowTest, NewEntryTakesTheGroupedIdAndStoresItBare) {
    // The suggestion comes in grouped and is shown that way in the dialog, is stored as bare
    // digits, and is grouped again for the table. The checks below follow one id through all three
    // forms.
    BookController c(nullptr, QStringLiteral("123 456 789"));
    QString prefilled;
    QWidget* focused = nullptr;
    QLineEdit* nameField = nullptr;
    ModalScript script({[&](QWidget* w) {
        auto* d = dynamic_cast<EntryDialog*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->message(), QStringLiteral("Yeni kayıt"));
        // Values are copied out while the dialog is open and compared after addNew returns. The
        // field pointers taken next are only compared with each other afterwards, never
        // dereferenced.
        prefilled = d->idField()->text();
        nameField = d->nameField();
        // QWidget::focusWidget names the child that has the focus, or will get it once the window
        // is active, so this does not depend on the window manager having activated the dialog
        // yet.
        focused = d->focusWidget();
        // fillEntry returns a step; calling it at once with the same widget lets this step inspect
        // the dialog first and then answer it.
        fillEntry(QStringLiteral("  Ofis  "), d->idField()->text(), QString())(w);
    }});
    c.addNew();
    EXPECT_EQ(script.pending(), 0u);
    EXPECT_EQ(prefilled, QStringLiteral("123 456 789"));
    EXPECT_EQ(focused, nameField);

    const auto stored = Book::load();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].name, QStringLiteral("Ofis"));
    EXPECT_EQ(stored[0].id, QStringLiteral("123456789"));
    EXPECT_EQ(stored[0].uid.size(), 36);
    EXPECT_EQ(column(c.table(), 1), QStringList{"123 456 789"});
    EXPECT_EQ(column(c.table(), 2), QStringList{""});
    // QString's comparison treats null and empty as equal, so this accepts either for an entry
    // without a password.
    EXPECT_EQ(Book::password(stored[0]), QString());
}

TEST_F(BookWindowTest, AddressWithPortIsKeptAsTypedAndNewEntriesGoLastInTheFile) {
    // "Zeytin" is stored first but sorts after "Ev". The new entry therefore ends up at index 1 in
    // the file and in row 0 of the table, which tells the two orders apart.
    seed({{entry("Zeytin", "111222333"), {}}});
    BookController c(nullptr, QString());
    ModalScript script(
        {fillEntry(QStringLiteral("Ev"), QStringLiteral(" 192.168.1.20:7000\t"), QStringLiteral("şifre 1"))});
    c.addNew();
    const auto stored = Book::load();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].name, QStringLiteral("Ev"));
    // Only the blank in front and the tab behind are gone. The dots and the port remain, and the
    // table shows the address without the grouping that 111222333 gets.
    EXPECT_EQ(stored[1].id, QStringLiteral("192.168.1.20:7000"));
    EXPECT_EQ(column(c.table(), 0), (QStringList{"Ev", "Zeytin"}));
    EXPECT_EQ(column(c.table(), 1), (QStringList{"192.168.1.20:7000", "111 222 333"}));
    EXPECT_EQ(column(c.table(), 2), (QStringList{kBullets, ""}));
    // Reads the secret by service and uid without going through Book, so a mistake shared by
    // Book's own store and load would still show.
    EXPECT_EQ(test::secretToolLookup("Morvask.book", stored[1].uid.toStdString()), "şifre 1");
    // The new entry is selected, the way a person sees what was added.
    EXPECT_EQ(c.table()->selectionModel()->selectedRows().value(0).row(), 0);
}

TEST_F(BookWindowTest, EntryDialogNamesTheFirstProblemAndAcceptsTheLimits) {
    // Each limit is tested from both sides: 60 passes and 61 fails for the name, 64 and 65 for the
    // id, 128 and 129 for the password.
    const QString a60(60, QLatin1Char('a')), a61(61, QLatin1Char('a'));
    const QString d64(64, QLatin1Char('1')), d65(65, QLatin1Char('1'));
    QString accents;  // 60 letters of two code points each
    // QString counts this name as 120 characters, yet it must be accepted under the limit of 60.
    // The check thus has to count letters as a reader sees them, not size().
    for (int i = 0; i < 60; ++i) accents += QStringLiteral("e\u0301");
    const struct {
        const char* what;
        QString name, id, pw;
        QString problem;  // empty: accepted
    } cases[] = {
        {"empty name, empty id", "", "", "", "Bir isim yazın."},
        {"blank name", " \t ", "1", "", "Bir isim yazın."},
        {"empty id", "Ofis", "", "", "ID veya IP yazın."},
        {"blank id", "Ofis", "   ", "", "ID veya IP yazın."},
        {"name of 61", a61, "1", "", "Metin çok uzun."},
        {"name of 60 and id of 64", a60, d64, "", ""},
        {"id of 65", "Ofis", d65, "", "Metin çok uzun."},
        {"password of 129", "Ofis", "1", QString(129, QLatin1Char('x')), "Metin çok uzun."},
        {"password of 128", "Ofis", "1", QString(128, QLatin1Char('x')), ""},
        {"60 letters in 120 code points", accents, "1", "", ""},
        {"61 with the blanks around it trimmed", QStringLiteral(" ") + a60, "1", "", ""},
        {"long name beats empty id? no: id first", a61, "", "", "ID veya IP yazın."},
    };
    // A new dialog for each case keeps a result or message from carrying over. It is shown with
    // show(), not exec(), so the click returns here directly. Both empty fields are checked before
    // any length: a61 with an empty id gets the message about the id.
    for (const auto& c : cases) {
        EntryDialog d(nullptr, std::nullopt, QString());
        d.show();
        d.nameField()->setText(c.name);
        d.idField()->setText(c.id);
        d.passwordField()->setText(c.pw);
        d.saveButton()->click();
        if (c.problem.isEmpty()) {
            EXPECT_EQ(d.result(), QDialog::Accepted) << c.what;
            EXPECT_TRUE(d.answer().has_value()) << c.what;
        } else {
            EXPECT_TRUE(d.isVisible()) << c.what;
            EXPECT_EQ(d.problemLabel()->text(), c.problem) << c.what;
            EXPECT_FALSE(d.answer().has_value()) << c.what;
            // What was typed stays for the person to correct.
            EXPECT_EQ(d.nameField()->text(), c.name) << c.what;
            EXPECT_EQ(d.passwordField()->text(), c.pw) << c.what;
        }
    }
}

TEST_F(BookWindowTest, AskEntryStaysOpenUntilTheInputIsGoodThenReturnsItTrimmed) {
    QStringList shown;
    std::optional<EntryAnswer> a;
    {
        // One step presses save three times in the same dialog. The first two presses are refused
        // and leave it open; the third is accepted and lets askEntry return. A refusal that closed
        // the dialog would break the rest of the step.
        ModalScript script({[&](QWidget* w) {
            auto* d = dynamic_cast<EntryDialog*>(w);
            ASSERT_NE(d, nullptr);
            d->saveButton()->click();
            shown << d->problemLabel()->text();
            d->nameField()->setText(QStringLiteral(" Ofis\n"));
            d->saveButton()->click();
            shown << d->problemLabel()->text();
            d->idField()->setText(QStringLiteral(" 987 654 321 "));
            // The blanks around the password belong to it. Name and id are trimmed and the id
            // loses its grouping, but the password must come back unchanged.
            d->passwordField()->setText(QStringLiteral(" boşluklu "));
            d->saveButton()->click();
        }});
        // Blocks until the dialog closes, so the script that answers it has to exist before the
        // call.
        a = askEntry(nullptr, std::nullopt, QString());
        EXPECT_EQ(script.unexpected(), 0);
    }
    EXPECT_EQ(shown, (QStringList{"Bir isim yazın.", "ID veya IP yazın."}));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (EntryAnswer{"Ofis", "987654321", " boşluklu "}));

    const ModalScript::Step ways[] = {
        [](QWidget* w) { buttonTitled(w, QStringLiteral("Vazgeç"))->click(); },
        [](QWidget* w) { w->close(); },
        [](QWidget* w) {
            // With this name and the suggested id "1" the input would be good enough to save. The
            // empty answer therefore comes from the rejection and not from a failed check.
            dynamic_cast<EntryDialog*>(w)->nameField()->setText(QStringLiteral("Ofis"));
            static_cast<QDialog*>(w)->reject();  // Escape
        },
    };
    for (const auto& way : ways) {
        ModalScript script({way});
        // Leaving by the button, by closing the window or by reject() must all give std::nullopt,
        // so callers need only one test for "cancelled".
        EXPECT_EQ(askEntry(nullptr, std::nullopt, QStringLiteral("1")), std::nullopt);
        EXPECT_EQ(script.pending(), 0u);
        EXPECT_EQ(script.unexpected(), 0);
    }
}

TEST_F(BookWindowTest, BulletsOnlyForStoredPasswordsAndClearingOneRemovesIt) {
    const BookEntry withPw = entry("Ofis", "123456789"), without = entry("Ev", "10.0.0.2");
    seed({{withPw, QStringLiteral("gizli")}, {without, {}}});
    // The suggestion is for new entries only; the edit dialog below must show the entry's own id
    // instead.
    BookController c(nullptr, QStringLiteral("ignored for editing"));
    EXPECT_EQ(column(c.table(), 0), (QStringList{"Ev", "Ofis"}));
    EXPECT_EQ(column(c.table(), 2), (QStringList{"", kBullets}));

    QStringList prefilled;
    // The row is looked up by name because table rows follow the sort order: "Ofis" was seeded
    // first but sits in row 1.
    c.table()->selectRow(rowNamed(c.table(), QStringLiteral("Ofis")));
    ModalScript script({[&](QWidget* w) {
        auto* d = dynamic_cast<EntryDialog*>(w);
        ASSERT_NE(d, nullptr);
        prefilled << d->message() << d->nameField()->text() << d->idField()->text() << d->passwordField()->text();
        // Saving with an emptied password field means "remove the password", not "leave it as it
        // was". The id goes back in its grouped form and must be stored bare again.
        fillEntry(QStringLiteral("Ofis 2"), d->idField()->text(), QString())(w);
    }});
    c.editSel();
    EXPECT_EQ(prefilled, (QStringList{"Kaydı düzenle", "Ofis", "123 456 789", "gizli"}));
    EXPECT_EQ(column(c.table(), 0), (QStringList{"Ev", "Ofis 2"}));
    EXPECT_EQ(column(c.table(), 2), (QStringList{"", ""}));
    // std::nullopt means there is no such secret at all, which is stricter than an empty one.
    EXPECT_EQ(test::secretToolLookup("Morvask.book", withPw.uid.toStdString()), std::nullopt);
    // The uid stays; the file holds the list as the window keeps it.
    EXPECT_EQ(Book::load(), (QList<BookEntry>{without, {withPw.uid, "Ofis 2", "123456789"}}));
}

TEST_F(BookWindowTest, ButtonsThatNeedASelectionDoNothingWithout) {
    seed({{entry("Ofis", "123456789"), QStringLiteral("pw")}});
    const std::string before = slurp(Book::file().toStdString());
    BookController c(nullptr, QString());
    // Starts with a value, so the std::nullopt checked below can only have come from run().
    std::optional<BookEntry> got = BookEntry{};
    bool stillOpen = false;
    ModalScript script({[&](QWidget* w) {
        ASSERT_EQ(w, c.window());
        for (const char* t : {"Seç", "Düzenle", "Sil"}) c.button(QString::fromUtf8(t))->click();
        // Taken before the close: had one of the three buttons ended the book or opened a dialog,
        // the window would be hidden or no longer the active modal one.
        stillOpen = c.window()->isVisible() && QApplication::activeModalWidget() == c.window();
        c.window()->close();  // its close button
    }});
    got = c.run();
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(script.unexpected(), 0);  // no dialog opened
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(c.items().size(), 1);
    EXPECT_EQ(slurp(Book::file().toStdString()), before);
}

TEST_F(BookWindowTest, EqualNamesKeepTheirStoredOrder) {
    const BookEntry beta = entry("beta", "1"), Alpha = entry("Alpha", "2"), alpha = entry("alpha", "3");
    seed({{beta, {}}, {Alpha, {}}, {alpha, {}}});
    BookController c(nullptr, QString());
    // beta moves from first to last, while Alpha (2) stays ahead of alpha (3) as in the file. The
    // ids in the next check make sure the rows moved as a whole.
    EXPECT_EQ(column(c.table(), 0), (QStringList{"Alpha", "alpha", "beta"}));
    EXPECT_EQ(column(c.table(), 1), (QStringList{"2", "3", "1"}));
}

TEST_F(BookWindowTest, DeletingAsksWithTheNameInQuotesAndVazgecKeeps) {
    const BookEntry ofis = entry("Ofis \"merkez\"", "123456789"), ev = entry("Ev", "10.0.0.2");
    seed({{ofis, QStringLiteral("pw")}, {ev, {}}});
    BookController c(nullptr, QString());
    QString asked;
    QStringList buttons;
    // Builds a step that records the question and presses the named button. The name is captured
    // by value because the step runs after this call has returned; asked and buttons are
    // references and must outlive the script.
    auto answer = [&](const char* which) {
        return [&, which](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            asked = box->text();
            EXPECT_TRUE(box->informativeText().isEmpty());
            buttons.clear();
            for (auto* b : box->buttons()) buttons << b->text();
            // Return confirms the deletion, as the default button is "Sil" and not "Vazgeç".
            EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Sil"));
            buttonTitled(box, QString::fromUtf8(which))->click();
        };
    };
    c.table()->selectRow(rowNamed(c.table(), ofis.name));
    {
        ModalScript script({answer("Vazgeç")});
        c.deleteSel();
    }
    // The name goes into the question as it is, so its own quotes stand inside the outer pair
    // without escaping.
    EXPECT_EQ(asked, QStringLiteral("\"Ofis \"merkez\"\" kaydı silinsin mi?"));
    // Sorted because only the set of buttons matters here, not their order in the box.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Sil", "Vazgeç"}));
    EXPECT_EQ(Book::load().size(), 2);
    EXPECT_EQ(Book::password(ofis), QStringLiteral("pw"));

    // Selects again instead of relying on the selection surviving the cancelled question.
    c.table()->selectRow(rowNamed(c.table(), ofis.name));
    {
        ModalScript script({answer("Sil")});
        c.deleteSel();
    }
    EXPECT_EQ(Book::load(), QList<BookEntry>{ev});
    EXPECT_EQ(column(c.table(), 0), QStringList{"Ev"});
    EXPECT_EQ(test::secretToolLookup("Morvask.book", ofis.uid.toStdString()), std::nullopt);
}

TEST_F(BookWindowTest, AFailedSaveIsShownAndTheWindowKeepsTheChange) {
    // A directory at the file's path makes the save fail whatever the user's permissions are.
    fs::create_directories(Book::file().toStdString());  // a folder where the file must go
    BookController c(nullptr, QString());
    QString warned;
    // The steps are answered in order: first the entry dialog, then the warning about the save.
    // The password is empty, so nothing stays in the keyring that TearDown, which reads the file,
    // could not find.
    ModalScript script({fillEntry(QStringLiteral("Ofis"), QStringLiteral("123456789"), QString()), [&](QWidget* w) {
                            auto* box = qobject_cast<QMessageBox*>(w);
                            ASSERT_NE(box, nullptr);
                            warned = box->text();
                            box->button(QMessageBox::Ok)->click();
                        }});
    c.addNew();
    EXPECT_EQ(script.pending(), 0u);
    // Only the fixed beginning is compared; the reason after the colon is left open.
    EXPECT_TRUE(warned.startsWith(QStringLiteral("Adres defteri kaydedilemedi: "))) << warned.toStdString();
    EXPECT_EQ(column(c.table(), 0), QStringList{"Ofis"});
}

namespace {
// The main window's connect card, as far as the address book touches it.
struct ConnectCard {
    // Declared first because the fields below are created with it as their parent, in member
    // order. As their parent it also deletes them, so the raw pointers need no cleanup.
    QWidget win;
    QLineEdit* targetField = new QLineEdit(&win);
    QLineEdit* passwordField = new QLineEdit(&win);
    QCheckBox* viaRelayBox = new QCheckBox(QStringLiteral("Sunucu üzerinden bağlan (ID ile)"), &win);
    ConnectCard() {
        win.resize(400, 200);
        targetField->setGeometry(10, 10, 200, 24);
        passwordField->setGeometry(10, 44, 200, 24);
        passwordField->setEchoMode(QLineEdit::Password);
        viaRelayBox->setGeometry(10, 80, 300, 24);
        win.show();
        win.activateWindow();
        // Keyboard focus only arrives once the window is active, which happens through the event
        // loop. Tests that depend on it wait with pumpUntil.
        targetField->setFocus();
    }
};

// Selects the entry of that name in the book and presses "Seç".
ModalScript::Step chooseRow(QString name) {
    // Captures the name by value, since the step runs long after chooseRow has returned.
    return [=](QWidget* w) {
        // openBook gives the test no controller to ask, so the table is found through the window
        // itself.
        QTableWidget* t = w->findChild<QTableWidget*>();
        ASSERT_NE(t, nullptr);
        t->selectRow(rowNamed(t, name));
        buttonTitled(w, QStringLiteral("Seç"))->click();
    };
}
}  // namespace

TEST_F(BookWindowTest, ChoosingFillsTheConnectCard) {
    const BookEntry ofis = entry("Ofis", "123456789"), ev = entry("Ev", "192.168.1.20:7000");
    seed({{ofis, QStringLiteral("ofis-şifresi")}, {ev, {}}});
    ConnectCard card;
    // Makes sure the focus starts in the target field, so finding it in the password field later
    // proves that choosing moved it.
    ASSERT_TRUE(test::pumpUntil([&] { return QApplication::focusWidget() == card.targetField; }));

    {  // an ID entry with a password
        ModalScript script({chooseRow(QStringLiteral("Ofis"))});
        EXPECT_TRUE(openBook(&card.win, card.targetField, card.passwordField, card.viaRelayBox));
    }
    EXPECT_TRUE(card.viaRelayBox->isChecked());
    EXPECT_EQ(card.targetField->text(), QStringLiteral("123 456 789"));
    EXPECT_EQ(card.passwordField->text(), QStringLiteral("ofis-şifresi"));
    // Waits, because the focus change is only complete after the book has closed and the card is
    // active again.
    EXPECT_TRUE(test::pumpUntil([&] { return QApplication::focusWidget() == card.passwordField; }));

    // An address without a password: the relay box goes off, the password stays.
    card.passwordField->setText(QStringLiteral("önceki"));
    {
        ModalScript script({chooseRow(QStringLiteral("Ev"))});
        EXPECT_TRUE(openBook(&card.win, card.targetField, card.passwordField, card.viaRelayBox));
    }
    EXPECT_FALSE(card.viaRelayBox->isChecked());
    EXPECT_EQ(card.targetField->text(), QStringLiteral("192.168.1.20:7000"));
    EXPECT_EQ(card.passwordField->text(), QStringLiteral("önceki"));

    // Closing the book changes nothing.
    card.viaRelayBox->setChecked(true);
    {
        ModalScript script({[](QWidget* w) { w->close(); }});
        // false means that nothing was chosen. The relay box was switched on just before, unlike
        // what choosing "Ev" left, so a repeated fill of the card would show.
        EXPECT_FALSE(openBook(&card.win, card.targetField, card.passwordField, card.viaRelayBox));
    }
    EXPECT_TRUE(card.viaRelayBox->isChecked());
    EXPECT_EQ(card.targetField->text(), QStringLiteral("192.168.1.20:7000"));
    EXPECT_EQ(card.passwordField->text(), QStringLiteral("önceki"));
}

TEST_F(BookWindowTest, TheCardsTargetIsTheSuggestionForANewEntry) {
    ConnectCard card;
    card.targetField->setText(QStringLiteral("  123 456 789\t"));
    QString prefilled;
    // The dialogs nest: this click opens the entry dialog and does not return until it closes, so
    // the second step runs inside the first.
    ModalScript script({[](QWidget* w) { buttonTitled(w, QStringLiteral("Yeni"))->click(); },
                        [&](QWidget* w) {
                            prefilled = dynamic_cast<EntryDialog*>(w)->idField()->text();
                            buttonTitled(w, QStringLiteral("Vazgeç"))->click();
                            // back in the book: close it
                            QApplication::activeModalWidget()->close();
                        }});
    EXPECT_FALSE(openBook(&card.win, card.targetField, card.passwordField, card.viaRelayBox));
    EXPECT_EQ(prefilled, QStringLiteral("123 456 789"));
    // Only blanks at the ends are removed; the one between a and b stays, as do those in a grouped
    // id.
    EXPECT_EQ(bookSuggestion(QStringLiteral(" \t a b \t")), QStringLiteral("a b"));
}

TEST_F(BookWindowTest, ADoubleClickOnARowChoosesIt) {
    const BookEntry ofis = entry("Ofis", "123456789"), ev = entry("Ev", "192.168.1.20:7000");
    seed({{ofis, {}}, {ev, {}}});
    BookController c(nullptr, QString());
    ModalScript script({[&](QWidget* w) {
        // Real mouse events go to whatever is on the screen, so the window must be up and active
        // before the position is worked out.
        ASSERT_TRUE(test::pumpUntil([&] { return w->isActiveWindow(); }));
        QTableWidget* t = c.table();
        const int row = rowNamed(t, QStringLiteral("Ofis"));
        // The cell's rectangle is in viewport coordinates; xdotool needs screen coordinates.
        const QPoint at = t->viewport()->mapToGlobal(t->visualRect(t->model()->index(row, 1)).center());
        // Two clicks 60 ms apart fall well within Qt's usual double-click interval, and --sync
        // waits for the pointer to arrive before they are made.
        const std::string cmd = "xdotool mousemove --sync " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                                " click --repeat 2 --delay 60 1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }});
    // Compares the whole entry, uid included, not just the name.
    EXPECT_EQ(c.run(), ofis);
    EXPECT_FALSE(c.window()->isVisible());
}

TEST_F(BookWindowTest, AParentThatGoesWhileTheBookIsOpenTakesTheWindowAlong) {
    seed({{entry("Ofis", "123456789"), {}}});
    // A raw pointer, because the step below deletes the parent while run() is still waiting.
    auto* parent = new QWidget;
    parent->show();
    BookController c(parent, QString());
    ModalScript script({[&](QWidget*) { delete parent; }});
    EXPECT_EQ(c.run(), std::nullopt);
    // The window was the parent's child and went with it. The controller outlives it and has to
    // report null instead of a dangling pointer.
    EXPECT_EQ(c.window(), nullptr);
    c.choose();  // nothing left to act on, and no crash
    c.refresh();
}

TEST_F(BookWindowTest, APersonTypesANewEntryAndPressesReturn) {
    BookController c(nullptr, QString());
    ModalScript script({[&](QWidget* w) {
        // xdotool types into the active window, so keys sent earlier could be lost or land
        // elsewhere.
        ASSERT_TRUE(test::pumpUntil([&] { return w->isActiveWindow(); }));
        // The name field has the focus; Tab goes down the rows; Return is "Kaydet".
        ASSERT_EQ(std::system("xdotool type --delay 20 'Ev makinesi' && xdotool key Tab &&"
                              " xdotool type --delay 20 ' 10.0.0.7:7000 ' && xdotool key Tab &&"
                              " xdotool type --delay 20 'gizli 1' && xdotool key Return"),
                  0);
    }});
    c.addNew();
    const auto stored = Book::load();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].name, QStringLiteral("Ev makinesi"));
    EXPECT_EQ(stored[0].id, QStringLiteral("10.0.0.7:7000"));
    EXPECT_EQ(Book::password(stored[0]), QStringLiteral("gizli 1"));
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // googletest takes ownership of the environment and deletes it. It must be registered before
    // RUN_ALL_TESTS, which sets it up ahead of the first test.
    testing::AddGlobalTestEnvironment(new test::DesktopEnv);
    return RUN_ALL_TESTS();
}
