// Quitting the desktop program in the states that used to hold it up: a
// viewer waiting for the approval question (answered "no" by the quit
// itself), and viewers in session with a connection attempt stuck in its TCP
// connect and relay slots parked at a relay that never answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "app/connect_card.h"
#include "core/msg.h"
#include "tests/app/main_window_widgets.h"
#include "tests/support/black_hole.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/test_viewer.h"
#include "tests/support/widget_env.h"
#include "ui/flat_button.h"

namespace morvask {
namespace {

using test::ModalScript;
using test::TestViewer;

auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetEnv());

TEST(Quit, WithTheApprovalQuestionOpenEndsTheLoopWithStatusZero) {
    AppOptions o;
    o.port = test::freePort();
    o.relaySlots = false;
    o.clipboardSync = false;
    o.tray = false;
    App app({"morvask"}, o);
    app.launch();
    app.toggleShare();
    ASSERT_TRUE(app.state()->sharing);

    std::optional<TestViewer::Outcome> outcome;
    const std::string pw = app.state()->oneTimePassword.get();
    std::thread viewer([&, port = o.port] {
        auto v = TestViewer::direct(port);
        outcome = v->login(pw);
    });

    bool asked = false;
    ModalScript script;
    script.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || box->text() != "Bağlantı isteği") return false;
        asked = true;
        app.quit();  // as the tray's "Çık" would, with the question still open
        return true;
    });
    // A loop that does not end by itself fails the test instead of hanging it.
    QTimer::singleShot(std::chrono::seconds(20), [] { QCoreApplication::exit(99); });
    const int rc = QApplication::exec();
    viewer.join();

    EXPECT_TRUE(asked);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(outcome, TestViewer::Outcome::denied);
    EXPECT_FALSE(app.state()->sharing);
    EXPECT_TRUE(app.quitting());
}

// Two viewers in session, the connect button's attempt hanging in its TCP
// connect to a black-holed port and six relay slots waiting for a relay that
// never answers: quitting ends the loop with status 0, every viewer gets its
// bye, and App (which joins every thread as it goes) is gone within a
// second of the quit.
TEST(Quit, WithViewersAStuckConnectAndASilentRelayEndsWithinASecond) {
    test::FakeRelay relay;  // accepts into its queue, never reads or answers
    ::setenv("MORVASK_RELAY", relay.address().c_str(), 1);
    test::BlackHole hole;
    AppOptions o;
    o.port = test::freePort();
    o.relaySlots = true;
    o.clipboardSync = false;
    o.tray = false;
    auto app = std::make_unique<App>(QStringList{"morvask"}, o);
    app->launch();
    test::MainWindowWidgets ui;
    ASSERT_NO_FATAL_FAILURE(test::findWidgets(*app, ui));
    app->toggleShare();
    ASSERT_TRUE(app->state()->sharing);

    // Two viewers, each let in through the approval question.
    const std::string pw = app->state()->oneTimePassword.get();
    std::unique_ptr<TestViewer> viewers[2];
    std::optional<TestViewer::Outcome> outcomes[2];
    std::thread logins([&, port = o.port] {
        for (int i = 0; i < 2; ++i) {
            viewers[i] = TestViewer::direct(port);
            outcomes[i] = viewers[i]->login(pw);
        }
    });
    ModalScript approve;
    for (int i = 0; i < 2; ++i)
        approve.then([](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || box->objectName() != "approvalBox") return false;
            return ModalScript::click(w, "İzin ver");
        });
    ASSERT_TRUE(test::pumpUntil([&] { return outcomes[0] && outcomes[1]; }, std::chrono::seconds(30)))
        << "the two viewers' logins did not end";
    logins.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(outcomes[i], TestViewer::Outcome::accepted) << "viewer " << i;
        ASSERT_TRUE(viewers[i]->waitFor(Msg::frame)) << "viewer " << i << " had no frame";
    }

    // The attempt into the black hole, as the connect button starts it.
    ui.target->setText(QString::fromStdString(hole.address()));
    ui.targetPassword->setText(QStringLiteral("123456"));
    ui.viaRelay->setChecked(false);
    app->connectCard().connectClicked();
    ASSERT_TRUE(test::pumpUntil([&] { return !ui.connect->isEnabled(); }, std::chrono::seconds(10)))
        << "the attempt did not start";

    const auto start = std::chrono::steady_clock::now();
    QTimer::singleShot(0, app.get(), [&] { app->quit(); });
    // A loop that does not end by itself fails the test instead of hanging it.
    QTimer::singleShot(std::chrono::seconds(20), app.get(), [] { QCoreApplication::exit(99); });
    const int rc = QApplication::exec();
    app.reset();  // joins every thread the program started
    const auto took = std::chrono::steady_clock::now() - start;
    ::unsetenv("MORVASK_RELAY");

    EXPECT_EQ(rc, 0);
    std::printf("figure: quit with two viewers, a stuck connect and a silent relay took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(1)) << "quitting took longer than a second";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(viewers[i]->waitFor(Msg::bye, std::chrono::seconds(5))) << "viewer " << i << " had no bye";
        EXPECT_TRUE(viewers[i]->waitEnded(std::chrono::seconds(5))) << "viewer " << i;
    }
}

}  // namespace
}  // namespace morvask
