// Quitting while a viewer waits for the approval question: the question is
// answered "no" by the quit itself, the viewer is refused, and the event
// loop ends with status 0 instead of hanging on the open dialog.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <thread>

#include "app/app.h"
#include "tests/support/loopback.h"
#include "tests/support/modal_script.h"
#include "tests/support/test_viewer.h"
#include "tests/support/widget_env.h"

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
    const std::string pw = app.state()->curPw.get();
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

}  // namespace
}  // namespace morvask
