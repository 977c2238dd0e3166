// The main window's behaviour, offscreen: target formatting, paste, copy,
// start-up state, the relay address dialog, the HostUi adapter and the
// status line. Dialogs are answered by the test as a person would.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/connect_card.h"
#include "app/host_ui_adapter.h"
#include "app/main_window.h"
#include "app/relay_address.h"
#include "core/store.h"
#include "core/thread_owner.h"
#include "tests/app/main_window_widgets.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/test_viewer.h"
#include "tests/support/widget_env.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "ui/flipped_view.h"

namespace morvask {
namespace {

using test::findWidgets;
using test::MainWindowWidgets;
using test::ModalScript;
using test::pumpUntil;
using test::statusText;

// Registered while globals are initialised, ahead of RUN_ALL_TESTS, so the widget environment is
// set up before the first test makes an App. The variable exists only so that the call can stand
// at namespace scope. GoogleTest owns the environment and deletes it itself, so nothing here may
// delete it.
auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

// Each call takes a port from freePort(), so an App made late in a test does not depend on the
// port of an earlier one. launch() runs before the App is handed out because it builds the main
// window, which findWidgets() and the tests look into straight away.
std::unique_ptr<App> makeApp(QStringList args = {"morvask"}) {
    AppOptions o;
    o.port = test::freePort();
    o.relaySlots = false;
    o.clipboardSync = false;
    o.tray = false;
    auto app = std::make_unique<App>(args, o);
    app->launch();
    return app;
}

// Compares the full text from statusText(), not the label's own text, which may be shortened to
// fit. A status can be posted from another thread, so this keeps handling events until the text
// matches or five seconds pass. An intermediate status is no failure as long as the wanted one
// shows up in time.
bool statusBecomes(const MainWindowWidgets& ui, const QString& want) {
    return pumpUntil([&] { return statusText(ui) == want; }, std::chrono::seconds(5));
}

// Gives each test a newly launched App and pointers to its controls. Tests press the controls
// through `ui`, or call the card and the App directly, then compare the widgets with app->state(),
// the clipboard or the Store. Results that other threads post need pumpUntil() or statusBecomes()
// first, since the test itself runs on the window's thread and has to let events through.
class MainWindowTest : public ::testing::Test {
protected:
    // The variable goes before the App is made, so that a relay set in the shell that runs the
    // tests is not there when the App starts.
    void SetUp() override {
        ::unsetenv("MORVASK_RELAY");
        app = makeApp();
        // An ASSERT inside findWidgets() only returns from that function. The wrapper ends SetUp
        // as well, and GoogleTest then leaves out the test body, which would otherwise follow null
        // pointers.
        ASSERT_NO_FATAL_FAILURE(findWidgets(*app, ui));
    }
    // Sharing stops before the App is destroyed. `app` is used without a check, so a test that
    // resets it must put another App in its place before it ends.
    void TearDown() override {
        app->stopShare();
        app.reset();
    }
    std::unique_ptr<App> app;
    // Plain pointers to widgets that belong to the App's window. They dangle once `app` is reset,
    // and a replacement App does not refresh them.
    MainWindowWidgets ui;
};

TEST_F(MainWindowTest, TypingAnIdGroupsItAsItGoes) {
    // Entry i is the text after i + 1 digits. The space arrives with the fourth and the seventh
    // digit, not after the third and sixth: "123" stays bare and the next key makes it "123 4".
    const char* shown[] = {"1", "12", "123", "123 4", "123 45", "123 456", "123 456 7", "123 456 78", "123 456 789"};
    const char digits[] = "123456789";
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(ui.target, digits[i]);
        EXPECT_EQ(ui.target->text(), shown[i]) << "after digit " << i + 1;
        // Typing 4 after "123" makes the text two characters longer, not one. A caret moved by
        // only one place would stand before the 4, and the next digit would land ahead of it.
        EXPECT_EQ(ui.target->cursorPosition(), ui.target->text().size()) << "the caret stays at the end";
    }
}

// Grouping needs both the relay box and a text of digits only. The table breaks one condition at a
// time: relay on with a letter or an address, then relay off with nine digits that would otherwise
// be grouped.
TEST_F(MainWindowTest, TargetsThatAreNotIdsAreLeftAsTyped) {
    struct Case {
        bool relay;
        const char* typed;
        const char* want;
    } cases[] = {
        {true, "12a456789", "12a456789"},      // a letter stops the grouping
        {true, "192.168.1.5:7770", "192.168.1.5:7770"},
        {false, "123456789", "123456789"},     // direct connection: digits untouched
        {false, "10.0.0.1", "10.0.0.1"},
    };
    for (const Case& c : cases) {
        // The field is emptied before the box changes, so the new setting meets no text from the
        // previous case and applies only to the keys typed next.
        ui.target->clear();
        ui.viaRelay->setChecked(c.relay);
        QTest::keyClicks(ui.target, c.typed);
        EXPECT_EQ(ui.target->text(), c.want) << c.typed << " relay=" << c.relay;
    }
    // Unchecking the box later leaves the grouping that is there.
    ui.target->clear();
    ui.viaRelay->setChecked(true);
    QTest::keyClicks(ui.target, "1234");
    // At this point the field holds "123 4". If unchecking took the space out, the last key would
    // give "12345"; the expected "123 45" shows the old space kept and the digit simply added at
    // the end.
    ui.viaRelay->setChecked(false);
    QTest::keyClick(ui.target, '5');
    EXPECT_EQ(ui.target->text(), "123 45");
}

TEST_F(MainWindowTest, PasteTrimsAndGroupsOnlyTheTarget) {
    QClipboard* cb = QGuiApplication::clipboard();
    // White space on both sides, as a copied line often has. Both paste buttons must drop it, but
    // only the target gets its digits grouped.
    cb->setText("  123456789\n");
    ui.viaRelay->setChecked(true);
    ui.pasteTarget->click();
    EXPECT_EQ(ui.target->text(), "123 456 789");
    ui.pastePassword->click();
    EXPECT_EQ(ui.targetPassword->text(), "123456789");

    ui.viaRelay->setChecked(false);
    ui.target->clear();
    // Calls the card's method directly instead of pressing the button. The field was emptied
    // first, so the ungrouped digits can only come from this paste and not from the grouped text
    // of the earlier one.
    app->connectCard().pasteTarget();
    EXPECT_EQ(ui.target->text(), "123456789") << "direct connection: no grouping";

    // Only white space, or no text at all: nothing changes.
    cb->setText(" \n\t \n");
    // Both fields still hold "123456789" from the pastes above. A paste that trimmed the clipboard
    // to nothing and stored the result would empty them, which the next two checks would catch.
    app->connectCard().pasteTarget();
    app->connectCard().pastePassword();
    EXPECT_EQ(ui.target->text(), "123456789");
    EXPECT_EQ(ui.targetPassword->text(), "123456789");
    // Differs from the case before: there the clipboard had text that trims to nothing, here it
    // has no text.
    cb->clear();
    app->connectCard().pastePassword();
    EXPECT_EQ(ui.targetPassword->text(), "123456789");
}

TEST_F(MainWindowTest, CopyPutsTheGroupedIdAndThePassword) {
    ui.copyId->click();
    const std::string id = app->state()->relayId.get();
    // Must be fatal, because the substr() calls below throw on an ID that is too short. With nine
    // digits they cut 3 + 3 + 3, so "123456789" is expected on the clipboard as "123 456 789",
    // although the state keeps it without spaces.
    ASSERT_EQ(id.size(), 9u);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
    EXPECT_TRUE(statusBecomes(ui, "ID panoya kopyalandı."));
    // The field on the card and the clipboard must agree, so what a person reads out is the same
    // as what they paste.
    EXPECT_EQ(ui.machineId->text(), QGuiApplication::clipboard()->text());

    ui.copyPassword->click();
    // The password is compared with the state directly: unlike the ID, it is copied without any
    // grouping.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), app->state()->oneTimePassword.get());
    EXPECT_EQ(ui.password->text().size(), 6);
    EXPECT_TRUE(statusBecomes(ui, "Şifre panoya kopyalandı."));
}

// Checks the values and colours the window starts with, then measures the layout. The later loops
// walk whatever children the window has, so a control added later is checked without being listed
// here.
TEST_F(MainWindowTest, StartsReadyWithTheLaidOutControls) {
    EXPECT_EQ(statusText(ui), "Hazır.");
    EXPECT_EQ(app->window()->centralWidget()->size(), QSize(700, 480));
    EXPECT_FALSE(ui.kick->isEnabled());
    EXPECT_EQ(ui.kick->backgroundColor(), Brand::disabledGrey());
    EXPECT_TRUE(ui.sendFile->isEnabled());
    EXPECT_EQ(ui.launchAtLogin->backgroundColor(), Brand::tealDark());
    EXPECT_EQ(ui.launchAtLogin->text(), "Girişte otomatik başlat");
    EXPECT_TRUE(ui.viaRelay->isChecked());
    EXPECT_FALSE(ui.viewOnly->isChecked());
    EXPECT_EQ(ui.targetPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(ui.machineId->isReadOnly());
    EXPECT_EQ(ui.share->text(), "Paylaşımı Başlat");
    EXPECT_EQ(ui.statusBar->background(), Brand::dark());
    // Every control lies inside its parent: nothing is cut off.
    for (QWidget* w : app->window()->centralWidget()->findChildren<QWidget*>()) {
        // isVisibleTo() asks whether the widget would show if the window did, so the check does
        // not depend on the window being on screen. Widgets hidden on purpose are left out, as
        // their geometry may not be laid out.
        if (!w->isVisibleTo(app->window())) continue;
        // geometry() is given in the parent's coordinates, so the area to stay within starts at
        // (0, 0) and has the parent's size, wherever the parent itself lies.
        const QRect inParent(QPoint(0, 0), w->parentWidget()->size());
        EXPECT_TRUE(inParent.contains(w->geometry())) << w->metaObject()->className() << " "
                                                      << w->objectName().toStdString();
    }
    // Texts fit their labels (the hint may wrap, within its four lines).
    for (QLabel* l : app->window()->centralWidget()->findChildren<QLabel*>()) {
        if (l->text().isEmpty()) continue;
        const QFontMetrics fm(l->font());
        if (l->wordWrap()) {
            // The label's width is kept but the height is left practically open, so the rectangle
            // grows to what the wrapped text needs. That height is then held against the label's
            // real one; a text needing one line too many fails here.
            EXPECT_LE(fm.boundingRect(QRect(0, 0, l->width(), 10000), Qt::TextWordWrap, l->text()).height(), l->height())
                << l->text().toStdString();
        } else if (l != ui.localAddresses) {
            EXPECT_LE(fm.horizontalAdvance(l->text()), l->width()) << l->text().toStdString();
        }
    }
    for (FlatButton* b : app->window()->findChildren<FlatButton*>()) {
        const QFontMetrics fm(b->font());
        // An image takes 20 pixels from the text's room, and 8 more stay free in either case. A
        // button 120 pixels wide can therefore hold a text of 112 pixels without an image and of
        // 92 with one.
        const int icon = b->imagePosition() == FlatButton::ImagePosition::None ? 0 : 20;
        EXPECT_LE(fm.horizontalAdvance(b->text()) + icon, b->width() - 8) << b->text().toStdString();
    }
}

TEST_F(MainWindowTest, ViewOnlyFollowsTheBox) {
    // The box starts unchecked, so the first click turns the mode on and the second turns it off
    // again. The state is read right after each click, without pumping: it has to follow within
    // the click itself.
    ui.viewOnly->click();
    EXPECT_TRUE(app->state()->viewOnly);
    ui.viewOnly->click();
    EXPECT_FALSE(app->state()->viewOnly);
}

TEST_F(MainWindowTest, ConnectHandsTheCardToTheHook) {
    std::optional<ConnectRequest> got;
    // The hook receives the request in place of a real connection, so the test can look at exactly
    // what the card hands over.
    app->connectHook = [&](const ConnectRequest& r) { got = r; };
    ui.viaRelay->setChecked(true);
    QTest::keyClicks(ui.target, "987654321");
    // The spaces at both ends are part of the password and must arrive unchanged. Pasting trims,
    // but text set in the field does not get trimmed on connecting. The target goes out as
    // displayed, with its grouping spaces.
    ui.targetPassword->setText(" gizli şifre ");
    ui.connect->click();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, "987 654 321");
    EXPECT_EQ(got->password, " gizli şifre ");
    EXPECT_TRUE(got->viaRelay);

    // Disabled from another thread while a connection is being made.
    got.reset();
    // The window's thread sits in join() and handles no events meanwhile. setConnectEnabled() must
    // therefore return without waiting for the window, or both threads would hang; the button
    // changes only later, while pumpUntil() runs.
    std::thread([&] { app->setConnectEnabled(false); }).join();
    ASSERT_TRUE(pumpUntil([&] { return !ui.connect->isEnabled(); }, std::chrono::seconds(5)));
    // A disabled button swallows clicks, so the handler is called directly. This shows that the
    // handler itself refuses, and not just the button. `got` was emptied above, so a value in it
    // could only come from this call.
    app->connectCard().connectClicked();
    EXPECT_FALSE(got) << "no second attempt while one runs";
    app->setConnectEnabled(true);
    ASSERT_TRUE(pumpUntil([&] { return ui.connect->isEnabled(); }, std::chrono::seconds(5)));

    // The address book's choice fills the card.
    app->connectCard().fill("10.1.2.3:7770", false, "pw");
    EXPECT_EQ(ui.target->text(), "10.1.2.3:7770");
    EXPECT_FALSE(ui.viaRelay->isChecked());
    EXPECT_EQ(ui.targetPassword->text(), "pw");
}

TEST_F(MainWindowTest, StatusFromManyThreadsShowsTheLastPosted) {
    // Shared by the four threads, so each of the 200 texts has its own number. Which thread posts
    // which number is left open.
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 50; ++i) app->setStatus("durum " + std::to_string(next++));
        });
    // The joins put "son" after all 200 posts. Without them a thread could still post behind it,
    // and the last text would be a matter of luck.
    for (auto& t : ts) t.join();
    app->setStatus("son");
    EXPECT_TRUE(statusBecomes(ui, "son"));
    // And a long text is shortened visibly, never cut mid-letter.
    app->setStatus(std::string(200, 'x'));
    // Reads the label's own text here, since statusText() would return the full 200 letters.
    // U+2026 is the ellipsis that marks the shortened end.
    ASSERT_TRUE(pumpUntil([&] { return ui.status->text().endsWith(QChar(0x2026)); }, std::chrono::seconds(5)));
    EXPECT_LE(QFontMetrics(ui.status->font()).horizontalAdvance(ui.status->text()), ui.status->width());
}

TEST(AgentMode, OnlyAnArgumentEqualToTheFlagCounts) {
    // The argument has to match the flag as a whole and in the same case, at whatever position it
    // stands. Longer words that contain the flag at their start or end do not count.
    struct Case {
        QStringList args;
        bool agent;
    } cases[] = {
        {{"morvask"}, false},
        {{"morvask", "--agent"}, true},
        {{"morvask", "-x", "--agent", "y"}, true},
        {{"--agent"}, true},  // the program path counts too
        {{"morvask", "--agents"}, false},
        {{"morvask", "--agent=1"}, false},
        {{"morvask", "x--agent"}, false},
        {{"morvask", "--AGENT"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isAgentMode(c.args), c.agent) << c.args.join(' ').toStdString();
}

TEST(RelayAddress, OnlyHostOrHostAndPortIsAccepted) {
    struct Case {
        const char* text;
        const char* saved;  // nullptr: refused
    } cases[] = {
        {"relay.example.com", "relay.example.com"},
        {"relay.example.com:7771", "relay.example.com:7771"},
        {"  10.0.0.5:9000 \n", "10.0.0.5:9000"},
        {"localhost", "localhost"},
        {"my-relay", "my-relay"},
        {"", nullptr},
        {"   ", nullptr},
        {"relay.example.com:", nullptr},
        {"relay.example.com:0", nullptr},
        {"relay.example.com:65536", nullptr},
        {"relay.example.com:77x1", nullptr},
        {"relay.example.com:7771:1", nullptr},
        {"::1", nullptr},
        {"http://relay.example.com", nullptr},
        {"relay example.com", nullptr},
        {"relay.example.com/x", nullptr},
        {"-relay.com", nullptr},
        {"relay..com", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3", nullptr},
        {"röle.com", nullptr},
        {"a;rm -rf ~", nullptr},
    };
    for (const Case& c : cases) {
        const RelayAddressCheck r = checkRelayAddress(QString::fromUtf8(c.text));
        if (c.saved) {
            // Fatal, because the next line reads the optional's value. The reason for the refusal
            // is printed along with the text that was turned down.
            ASSERT_TRUE(r.address.has_value()) << c.text << ": " << r.error.toStdString();
            EXPECT_EQ(r.address->toStdString(), c.saved);
        } else {
            EXPECT_FALSE(r.address.has_value()) << c.text;
            // A refusal must come with a message, which is what the dialog has to show in its
            // error label.
            EXPECT_FALSE(r.error.isEmpty()) << c.text;
        }
    }
}

TEST_F(MainWindowTest, RelayDialogRefusesABadAddressAndSavesAGoodOne) {
    // Gives the dialog a known address to start from, and the check after it a value that must
    // have survived.
    Store::setRelayAddress("relay.ornek.com:7771");
    bool sawError = false;
    ModalScript script;
    script
        .then([](QWidget* w) {
            auto* f = w->findChild<QLineEdit*>("relayField");
            if (!f) return false;
            EXPECT_EQ(f->text(), "relay.ornek.com:7771") << "prefilled with the current address";
            // Wrong twice over: it contains a space, and its port is above 65535.
            f->setText("kötü adres:99999");
            return ModalScript::click(w, "Kaydet");
        })
        .then([&](QWidget* w) {
            auto* e = w->findChild<QLabel*>("relayError");
            if (!e || !e->isVisible()) return false;
            // Noted before the click, because "Vazgeç" closes the dialog and its label with it.
            // The step returns false while the error is not visible, so it does not cancel a
            // dialog that has not refused yet.
            sawError = !e->text().isEmpty();
            return ModalScript::click(w, "Vazgeç");
        });
    // The script has to be in place before this call, since the dialog is modal and the code below
    // runs only after it has closed.
    app->editRelayAddress();
    EXPECT_TRUE(script.done());
    EXPECT_TRUE(sawError);
    EXPECT_EQ(Store::relayAddress(), "relay.ornek.com:7771") << "a refused address is not saved";

    // The dialog is opened a second time with a script of its own. There is no step for an error
    // here: pressing "Kaydet" on a valid address must be enough to close it.
    ModalScript good;
    good.then([](QWidget* w) {
        auto* f = w->findChild<QLineEdit*>("relayField");
        if (!f) return false;
        f->setText("benim-relay.local:9001");
        return ModalScript::click(w, "Kaydet");
    });
    app->editRelayAddress();
    EXPECT_TRUE(good.done());
    EXPECT_EQ(Store::relayAddress(), "benim-relay.local:9001");
}

// Text the other side chose reaches the status line with its control
// characters replaced and is never read as rich text, in the tooltip either.
TEST_F(MainWindowTest, StatusLineShowsControlCharactersReplacedAndNoMarkup) {
    // The UTF-8 bytes of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // Three characters must be replaced, one for one: the carriage return, the escape and U+202E,
    // which reverses the direction of text. The "[31m" after the escape is ordinary text and
    // stays. The 120 letters at the end make the line too long for the label, which the tooltip
    // check below needs.
    app->setStatus("Dosya alınıyor: <b>kalın</b>\r\x1b[31m\u202Etxt.exe " + std::string(120, 'x'));
    const std::string shown = "Dosya alınıyor: <b>kalın</b>" + r + r + "[31m" + r + "txt.exe " + std::string(120, 'x');
    ASSERT_TRUE(statusBecomes(ui, QString::fromStdString(shown)));
    EXPECT_EQ(ui.status->textFormat(), Qt::PlainText);
    // Too long for the line: the whole text is in the tooltip, as plain text.
    const QString tip = ui.status->toolTip();
    // Qt guesses whether a tooltip is rich text, so the markup has to be escaped there: a person
    // then reads the literal "<b>" instead of seeing bold type.
    EXPECT_TRUE(tip.contains("&lt;b&gt;kalın&lt;/b&gt;")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<b>")) << tip.toStdString();
}

// The approval question goes away when its viewer hangs up, and the status
// line says so; the next viewer is asked as usual.
TEST_F(MainWindowTest, TheApprovalQuestionGoesWhenItsViewerHangsUp) {
    app->toggleShare();
    ASSERT_TRUE(app->state()->sharing);
    const std::string pw = app->state()->oneTimePassword.get();
    // Falls back to 0 when there is no listener, so the check below fails cleanly instead of
    // following a null pointer.
    const int listening = app->state()->listener.get() ? app->state()->listener.get()->port() : 0;
    ASSERT_GT(listening, 0);

    auto first = test::TestViewer::direct(listening);
    std::atomic<bool> firstDone{false};
    // login() waits for the answer to the approval question, which this thread has to show and
    // handle. Run here, it would keep the question from ever appearing.
    std::thread login([&] {
        first->login(pw);
        firstDone = true;
    });
    std::optional<std::chrono::steady_clock::time_point> hungUp, closed;
    ModalScript script;
    script.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->objectName() != "approvalBox") return false;
        // Records the moment the box closes, by whatever path. The script presses no button, so it
        // can only be the hang-up that ends the question.
        QObject::connect(box, &QDialog::finished, [&] { closed = std::chrono::steady_clock::now(); });
        // Both of its texts are plain text, never rich text.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // The object name is the one Qt gives to the message box's second label; QMessageBox has
        // no accessor for it. If the name is not found, the check fails instead of passing
        // unnoticed.
        auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        EXPECT_TRUE(info && info->textFormat() == Qt::PlainText);
        // Taken before close(), so the measured time includes the hang-up itself and cannot come
        // out too short.
        hungUp = std::chrono::steady_clock::now();
        first->close();  // the viewer hangs up with the question open
        return true;
    });
    ASSERT_TRUE(pumpUntil([&] { return closed.has_value(); }, std::chrono::seconds(20)))
        << "the question is still open after its viewer hung up";
    ASSERT_TRUE(hungUp);
    EXPECT_LT(*closed - *hungUp, std::chrono::seconds(1)) << "the question closes within a second";
    EXPECT_TRUE(statusBecomes(ui, "Bağlantı isteği geri çekildi: 127.0.0.1"));
    // Joined only after the question has closed: the login thread is released by the end of its
    // own connection, not by an answer.
    login.join();
    EXPECT_TRUE(firstDone);

    // A new viewer is asked, and let in.
    auto second = test::TestViewer::direct(listening);
    std::optional<test::TestViewer::Outcome> outcome;
    // Again on its own thread, as the answer has to come from this one. `outcome` stays empty
    // until the login returns, which is what the wait below looks for.
    std::thread login2([&] { outcome = second->login(pw); });
    ModalScript answer;
    answer.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->objectName() != "approvalBox") return false;
        return ModalScript::click(w, "İzin ver");
    });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
    login2.join();
    EXPECT_EQ(*outcome, test::TestViewer::Outcome::accepted);
    second->close();
    app->stopShare();
    // The session's and the broadcast's threads use the engine until they
    // end: they must be gone before the test's objects go.
    EXPECT_TRUE(pumpUntil(
        [&] {
            // Four separate counts must reach zero: the App's threads, the engine's running
            // sessions, the questions waiting at its gate and the viewers in the state. One at
            // zero says nothing about the others.
            return app->threads().running() == 0 && app->engine()->running() == 0 &&
                   app->engine()->gate().pending() == 0 && app->state()->viewerCount() == 0;
        },
        std::chrono::seconds(20)))
        << "threads of the session still run";
}

TEST_F(MainWindowTest, HostUiAdapterHopsAndOutlivesTheWindow) {
    // Held by the test and not by the App, so that it can still be called after the App is
    // destroyed further down.
    auto hostUi = std::make_shared<WindowHostUi>(app.get(), app->dispatch());
    // The approval question: "Reddet" is the default; the answer reaches the
    // waiting engine thread.
    struct Answer {
        const char* button;
        bool allowed;
    } answers[] = {{"İzin ver", true}, {"Reddet", false}};
    for (const Answer& a : answers) {
        // Set afresh for each answer, so the second round cannot pass on what the first one saw.
        bool defaultIsDeny = false;
        ModalScript script;
        script.then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box) return false;
            defaultIsDeny = box->defaultButton() && box->defaultButton()->text() == "Reddet";
            EXPECT_EQ(box->text(), "Bağlantı isteği");
            return ModalScript::click(w, a.button);
        });
        std::optional<bool> got;
        // The call returns only with the answer, so it stands in for an engine thread while this
        // thread shows the box. The box must already have been answered when `got` is filled.
        std::thread t([&] { got = hostUi->askApprovalText("Bağlantı isteği", "10.0.0.9 bağlanmak istiyor.", {}); });
        ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
        t.join();
        EXPECT_EQ(*got, a.allowed) << a.button;
        EXPECT_TRUE(defaultIsDeny);
    }

    // Session display, share button and a new password, from another thread.
    std::thread([&] {
        HostDisplayText d;
        d.title = "Morvask - 10.0.0.9 bağlı";
        d.status = "Bağlı: 10.0.0.9";
        d.active = true;
        d.kickEnabled = true;
        hostUi->showDisplayText(d);
        hostUi->setShareButton(true);
        hostUi->showPassword("246810");
    }).join();
    ASSERT_TRUE(statusBecomes(ui, "Bağlı: 10.0.0.9"));
    EXPECT_EQ(app->window()->windowTitle(), "Morvask - 10.0.0.9 bağlı");
    EXPECT_EQ(ui.statusBar->background(), Brand::danger());
    EXPECT_TRUE(ui.kick->isEnabled());
    EXPECT_EQ(ui.share->text(), "Paylaşımı Durdur");
    EXPECT_EQ(ui.share->symbolName(), "stop.fill");
    EXPECT_EQ(ui.password->text(), "246810");

    // With the window gone, calls do nothing and the question is refused.
    app.reset();
    std::optional<bool> got;
    std::thread t([&] {
        hostUi->showStatus("kimse yok");
        got = hostUi->askApprovalText("Bağlantı isteği", "?", {});
    });
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }, std::chrono::seconds(5)));
    t.join();
    EXPECT_FALSE(*got);
    // TearDown() calls stopShare() on `app`, so it needs one to work on.
    app = makeApp();
}

}  // namespace
}  // namespace morvask
