// Unattended access and launch at login, with the real Secret Service of
// the test session and the dialogs answered by the test.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QRegularExpression>

#include "app/app.h"
#include "app/autostart.h"
#include "app/launch_at_login.h"
#include "app/password_dialog.h"
#include "core/keychain.h"
#include "core/store.h"
#include "tests/app/main_window_widgets.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/widget_env.h"
#include "ui/flat_button.h"

namespace morvask {
namespace {

using test::findWidgets;
using test::MainWindowWidgets;
using test::ModalScript;
using test::pumpUntil;
using test::statusText;

// Drives a real App through its main window and checks what the unattended box, the set-password
// button and the login-start button leave behind: the Store flag, the keyring item, the App's
// state, the autostart entry and the status text. The fixture's start() builds the App and finds
// its widgets. Tests queue their answers on a ModalScript before clicking, because click() returns
// only once the dialogs it opened have been answered. The keyring item and the autostart entry
// outlive an App, so the fixture clears them before and after its tests. Character counting and
// the quoting of program paths are tested without an App.
auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

// Fills the password dialog and presses "Kaydet"; checks the informative
// text it shows first when `expectInfo` is given.
ModalScript::Step enterPassword(QString a, QString b, QString expectInfo = {}) {
    // Captures by copy, because the step runs later from the script, when these parameters are
    // gone.
    return [=](QWidget* w) {
        auto* d = dynamic_cast<NewPasswordDialog*>(w);
        if (!d) return false;
        // An empty expectInfo means that the label is not checked, not that it has to be blank.
        if (!expectInfo.isEmpty()) {
            EXPECT_EQ(d->info->text(), expectInfo);
        }
        EXPECT_EQ(d->focusWidget(), d->first) << "the first field takes the keyboard focus";
        d->first->setText(a);
        d->second->setText(b);
        d->save->click();
        return true;
    };
}

// Matches a message box by its exact main text, then presses the button with the given caption.
// The two pointers are kept as they are, so the texts must outlive the step; the callers pass
// string literals.
ModalScript::Step pressOn(const char* message, const char* button) {
    return [=](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->text() != QString::fromUtf8(message)) return false;
        return ModalScript::click(w, QString::fromUtf8(button));
    };
}

// Removes the stored unattended password, asking again while the keyring
// still lists it (a removal seen to be lost when the Secret Service is busy).
void forgetStoredPassword() {
    // Each round looks before it removes, and the loop ends as soon as the item is gone. After a
    // fifth removal there is no further look, so the callers assert the absence themselves.
    for (int i = 0; i < 5 && Keychain::get(Store::uService(), "host"); ++i) Keychain::remove(Store::uService(), "host");
}

// Holds one App at a time. SetUp brings the lasting state to no password, flag off and no
// autostart entry; a test stores whatever launch should find and then calls start().
class UnattendedTest : public ::testing::Test {
protected:
    void SetUp() override {
        forgetStoredPassword();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // password left over from an earlier one.
        ASSERT_FALSE(Keychain::get(Store::uService(), "host")) << "the keyring kept the password";
        Store::setUnattendedEnabled(false);
        autostart::remove(LaunchAtLogin::kAgentLabel);
    }
    void TearDown() override {
        // The App goes first, so it is gone before the item and the entry it works with are
        // removed.
        app.reset();
        Keychain::remove(Store::uService(), "host");
        autostart::remove(LaunchAtLogin::kAgentLabel);
    }
    // Callers wrap this in ASSERT_NO_FATAL_FAILURE: a failed ASSERT in here returns only from
    // start(), and the test would otherwise go on with widgets that were not found.
    void start() {
        AppOptions o;
        o.port = test::freePort();
        o.relaySlots = false;
        o.clipboardSync = false;
        o.tray = false;
        app = std::make_unique<App>(QStringList{"morvask"}, o);
        app->launch();
        ASSERT_NO_FATAL_FAILURE(findWidgets(*app, ui));
        // The predicate is never true, which turns pumpUntil into a fixed wait with the event loop
        // running.
        pumpUntil([] { return false; }, std::chrono::milliseconds(30));  // the queued start-up work
    }
    std::unique_ptr<App> app;
    // Points into the current App's window. After app.reset() these must not be used until start()
    // has filled them again.
    MainWindowWidgets ui;
};

TEST_F(UnattendedTest, BoxAtStartUpFollowsFlagAndPassword) {
    // All four combinations of flag and password. Only both together check the box; {true, false}
    // shows that the flag alone is not enough.
    struct Case {
        bool flag;
        bool password;
        bool checked;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        // Set-up, not the behaviour under test: make sure the item is gone
        // before the case that needs it absent.
        forgetStoredPassword();
        ASSERT_FALSE(Keychain::get(Store::uService(), "host")) << "the keyring kept the password";
        if (c.password) {
            ASSERT_TRUE(Store::saveUnattendedPassword("kayıtlı-şifre"));
        }
        Store::setUnattendedEnabled(c.flag);
        ASSERT_NO_FATAL_FAILURE(start());
        EXPECT_EQ(ui.unattended->isChecked(), c.checked) << "flag " << c.flag << " password " << c.password;
        // The password in the state follows the keyring and not the flag: for {false, true} it is
        // loaded although the box stays unchecked.
        EXPECT_EQ(app->state()->unattendedPassword.get().has_value(), c.password);
        // Without this, start() would build the next App while the old one still lives, because
        // make_unique runs before the assignment frees the old object.
        app.reset();
    }
}

TEST_F(UnattendedTest, CancellingTheFirstPasswordChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    ModalScript script;
    script.then([](QWidget* w) { return dynamic_cast<NewPasswordDialog*>(w) && ModalScript::click(w, "Vazgeç"); });
    ui.unattended->click();
    EXPECT_TRUE(script.done());
    // click() has toggled the box on, so finding it unchecked means that cancelling put it back.
    EXPECT_FALSE(ui.unattended->isChecked());
    EXPECT_FALSE(Store::unattendedEnabled());
    EXPECT_FALSE(Store::loadUnattendedPassword());
    // Gives a status text queued by the click time to arrive, so that the comparison with the
    // start-up text can notice it.
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(statusText(ui), "Hazır.") << "no message";
}

TEST_F(UnattendedTest, PasswordRulesThenOnThenOffThenOnAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Eight non-ASCII letters with a leading and trailing space count as ten
    // characters and are kept as typed.
    const QString pw = QStringLiteral(" çğıöşüÇĞ ");
    ModalScript script;
    // One click leads through four dialogs. 1234567 has 7 characters, so the second round shows
    // the length message; 12345678 and 12345679 are long enough but differ, so the third shows the
    // mismatch; the padded text passes and brings up the autostart offer.
    script.then(enterPassword("1234567", "1234567"))
        .then(enterPassword("12345678", "12345679", "Şifre en az 8 karakter olmalı."))
        .then(enterPassword(pw, pw, "Şifreler aynı değil."))
        .then(pressOn("Girişte otomatik başlatılsın mı?", "Evet"));
    ui.unattended->click();
    EXPECT_TRUE(script.done()) << script.pending() << " dialogs not seen";
    EXPECT_TRUE(ui.unattended->isChecked());
    EXPECT_TRUE(Store::unattendedEnabled());
    // Trimmed, the text would still have 8 characters and pass the length rule, so it takes this
    // comparison to show that the spaces were kept.
    EXPECT_EQ(Store::loadUnattendedPassword(), pw.toStdString());
    EXPECT_EQ(app->state()->unattendedPassword.get(), pw.toStdString());
    EXPECT_TRUE(LaunchAtLogin::installed()) << "\"Evet\" writes the autostart entry";
    EXPECT_EQ(ui.launchAtLogin->text(), "Otomatik başlatmayı kaldır");

    // Off: the password stays.
    ui.unattended->click();
    EXPECT_FALSE(Store::unattendedEnabled());
    EXPECT_EQ(Store::loadUnattendedPassword(), pw.toStdString());
    ASSERT_TRUE(pumpUntil([&] { return statusText(ui) == "Katılımsız erişim kapatıldı."; }));

    // On again: no dialog at all (the entry exists, so no offer either), and
    // the kept password is saved again.
    Keychain::remove(Store::uService(), "host");
    ModalScript none(std::chrono::milliseconds(300));
    bool sawDialog = false;
    // Accepts whatever widget appears and closes it, so an unexpected dialog is recorded and does
    // not hold up click().
    none.then([&](QWidget* w) {
        sawDialog = true;
        w->close();
        return true;
    });
    ui.unattended->click();
    EXPECT_FALSE(sawDialog);
    EXPECT_TRUE(ui.unattended->isChecked());
    EXPECT_TRUE(Store::unattendedEnabled());
    EXPECT_EQ(Store::loadUnattendedPassword(), pw.toStdString()) << "saved again";
    ASSERT_TRUE(pumpUntil([&] {
        return statusText(ui) == "Katılımsız erişim AÇIK: sabit şifreyi bilen kişi onaysız bağlanabilir.";
    }));
}

TEST_F(UnattendedTest, AnsweringNoToTheOfferWritesNoEntry) {
    ASSERT_NO_FATAL_FAILURE(start());
    ModalScript script;
    // "sekizkar" has exactly 8 characters, the shortest length the rule accepts.
    script.then(enterPassword("sekizkar", "sekizkar")).then(pressOn("Girişte otomatik başlatılsın mı?", "Hayır"));
    ui.unattended->click();
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(ui.unattended->isChecked());
    EXPECT_FALSE(LaunchAtLogin::installed());
    EXPECT_EQ(ui.launchAtLogin->text(), "Girişte otomatik başlat");
}

TEST_F(UnattendedTest, SetPasswordButtonReplacesItWithoutAnOffer) {
    // SetUp left the flag off, so launch finds a password but leaves the box unchecked; the check
    // mark seen later comes from the button.
    ASSERT_TRUE(Store::saveUnattendedPassword("eski-şifre-1"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(ui.unattended->isChecked());
    bool offered = false;
    {
        // The second step is meant to stay unused. The block ends this script before the
        // cancelling one below is made, so the leftover step cannot answer that dialog.
        ModalScript script;
        script.then(enterPassword("yeni-şifre-2", "yeni-şifre-2")).then([&](QWidget* w) {
            offered = true;  // only reached if a further dialog opens
            w->close();
            return true;
        });
        ui.setUnattendedPassword->click();
    }
    EXPECT_FALSE(offered);
    EXPECT_TRUE(ui.unattended->isChecked());
    EXPECT_TRUE(Store::unattendedEnabled());
    EXPECT_EQ(Store::loadUnattendedPassword(), "yeni-şifre-2");
    ASSERT_TRUE(pumpUntil([&] { return statusText(ui) == "Sabit şifre güncellendi, katılımsız erişim açık."; }));

    // Cancelled: nothing changes.
    ModalScript cancel;
    cancel.then([](QWidget* w) { return dynamic_cast<NewPasswordDialog*>(w) && ModalScript::click(w, "Vazgeç"); });
    ui.setUnattendedPassword->click();
    EXPECT_TRUE(cancel.done());
    EXPECT_EQ(Store::loadUnattendedPassword(), "yeni-şifre-2");
    EXPECT_TRUE(ui.unattended->isChecked());
}

// The expected numbers tell perceived characters from other measures: the eight Turkish letters
// take 16 bytes in UTF-8, the accented e is two code points, and the emoji with its skin tone is
// two code points in four QChars.
TEST(PerceivedLength, CountsWhatAPersonSees) {
    EXPECT_EQ(perceivedLength("abcdefgh"), 8);
    EXPECT_EQ(perceivedLength(QStringLiteral("çğıöşüÇĞ")), 8);
    EXPECT_EQ(perceivedLength(QString::fromUtf8("e\xCC\x81")), 1) << "e + combining accent";
    EXPECT_EQ(perceivedLength(QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD")), 1) << "emoji with skin tone";
    EXPECT_EQ(perceivedLength(""), 0);
}

// ---- launch at login ----------------------------------------------------------

QString execLine(const QString& entry) {
    // The key has to open the line, so a TryExec= line does not match. Without an Exec line the
    // result is a null string.
    for (const QString& l : entry.split('\n'))
        if (l.startsWith("Exec=")) return l.mid(5);
    return {};
}

// Anything the tool prints makes the entry invalid, even with exit code 0. A tool that cannot be
// started, or runs longer than 20 seconds, also gives false, and then `out` keeps its old value.
bool validates(const QString& path, QString* out) {
    QProcess p;
    p.start("desktop-file-validate", {path});
    if (!p.waitForFinished(20000)) return false;
    *out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 && out->trimmed().isEmpty();
}

TEST_F(UnattendedTest, AutostartEntryIsValidAndRunsThisProgramWithAgent) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_FALSE(LaunchAtLogin::installed());
    ui.launchAtLogin->click();
    ASSERT_TRUE(LaunchAtLogin::installed());
    EXPECT_EQ(LaunchAtLogin::entryPath(), test::testHome().c_str() + QStringLiteral("/.config/autostart/") +
                                         LaunchAtLogin::kAgentLabel + ".desktop");
    EXPECT_EQ(ui.launchAtLogin->text(), "Otomatik başlatmayı kaldır");
    QFile f(LaunchAtLogin::entryPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(f.readAll());
    // The quotes enclose the path alone, so --agent reaches the program as an argument of its own.
    EXPECT_EQ(execLine(entry), '"' + QCoreApplication::applicationFilePath() + "\" --agent");
    EXPECT_TRUE(entry.contains("\nType=Application\n"));
    QString out;
    EXPECT_TRUE(validates(LaunchAtLogin::entryPath(), &out)) << out.toStdString();

    ui.launchAtLogin->click();
    EXPECT_FALSE(LaunchAtLogin::installed());
    EXPECT_EQ(ui.launchAtLogin->text(), "Girişte otomatik başlat");
    ASSERT_TRUE(pumpUntil([&] { return statusText(ui) == "Otomatik başlatma kaldırıldı."; }));

    // Built at launch from whether the entry exists.
    ui.launchAtLogin->click();
    // The entry stays on disk when the App goes, so the next launch has to find it and choose the
    // label from it.
    app.reset();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(ui.launchAtLogin->text(), "Otomatik başlatmayı kaldır");
}

// The expected texts carry two layers of escaping. Inside the double quotes a quote, dollar sign,
// backtick or backslash gets a backslash; then each backslash is doubled, as in any desktop-file
// string. So the quote after a ends up behind two backslashes, and the single backslash before e
// becomes four. A percent sign is doubled because a single one starts a field code.
TEST(Autostart, ExecQuotesAwkwardProgramPaths) {
    struct Case {
        const char* path;
        const char* exec;  // nullptr: refused
    } cases[] = {
        {"/opt/Morvask/morvask", R"("/opt/Morvask/morvask" --agent)"},
        {"/home/ayşe/Uygulamalar/Morvask Beta/morvask", R"("/home/ayşe/Uygulamalar/Morvask Beta/morvask" --agent)"},
        {"/tmp/100%/morvask", R"("/tmp/100%%/morvask" --agent)"},
        {"/tmp/a\"b$c`d\\e/morvask", R"("/tmp/a\\"b\\$c\\`d\\\\e/morvask" --agent)"},
        {"/tmp/line\nbreak/morvask", nullptr},
        {"", nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        const QString text = autostart::entryText(QString::fromUtf8(c.path));
        // A refused path has to give both an empty text and a failed install; with no entry
        // written there is nothing to validate.
        if (!c.exec) {
            EXPECT_TRUE(text.isEmpty()) << c.path;
            EXPECT_FALSE(autostart::install("morvask-test", QString::fromUtf8(c.path)));
            continue;
        }
        EXPECT_EQ(execLine(text).toStdString(), c.exec);
        // Only accepted paths advance i, so the labels run from morvask-test-0 to morvask-test-3.
        const QString label = QStringLiteral("morvask-test-%1").arg(i++);
        ASSERT_TRUE(autostart::install(label, QString::fromUtf8(c.path)));
        QString out;
        EXPECT_TRUE(validates(autostart::entryPath(label), &out)) << c.path << "\n" << out.toStdString();
        // Reached even when validation fails, since that check is an EXPECT, so the entry does not
        // linger in the autostart folder.
        autostart::remove(label);
    }
}

}  // namespace
}  // namespace morvask
