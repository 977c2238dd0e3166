// The desktop program on a GNOME desktop on Wayland: the real morvask binary
// as a native Wayland client in a headless GNOME session of the test's own
// (with an unlocked keyring on its bus), seen through the screen cast as a
// person sees it, and sharing to a viewer on port 7770.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/ids.h"
#include "core/msg.h"
#include "net/sock.h"
#include "platform/desktop.h"
#include "viewer/remote_canvas.h"
#include "tests/support/app_process.h"
#include "tests/support/gnome_session.h"
#include "tests/support/shell.h"
#include "tests/support/test_viewer.h"
#include "tests/support/test_window.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::AppProcess;
using test::TestViewer;
using test::UserDirs;

namespace {

constexpr const char* kPassword = "katılımsız erişim 7";

// The screen as the screen cast shows it now (after the picture settled).
QImage screenNow(Desktop& desktop) {
    auto cap = desktop.openCapture();
    if (!cap) return {};
    std::vector<PixelRect> refreshed;
    while (cap->waitForChange(500ms)) cap->grabChanged(refreshed);
    QImage img(cap->pixels(), cap->width(), cap->height(), qsizetype(cap->pitch()), QImage::Format_RGB32);
    return img.copy();
}

long pixelsDiffering(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    long n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) n += (a.pixel(x, y) & 0xffffff) != (b.pixel(x, y) & 0xffffff);
    return n;
}

bool near(std::uint32_t got, std::uint32_t want, int tolerance = 10) {
    for (int shift : {0, 8, 16})
        if (std::abs(int(got >> shift & 0xff) - int(want >> shift & 0xff)) > tolerance) return false;
    return true;
}

class WaylandProgramTest : public ::testing::Test {
protected:
    static test::GnomeSession::Options withKeyring() {
        test::GnomeSession::Options o;
        o.keyring = true;
        return o;
    }

    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("morvask-wayland-program-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        user.emplace(root.string());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // The program in the GNOME session, as a native Wayland client.
    std::unique_ptr<AppProcess> start(std::vector<std::string> args) {
        std::vector<std::string> env{"QT_QPA_PLATFORM=wayland", "MORVASK_STATUS_LOG=1", "DISPLAY="};
        for (const auto& v : session.env())
            if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0 &&
                v.rfind("XDG_CACHE_HOME=", 0) != 0)
                env.push_back(v);
        return std::make_unique<AppProcess>(*user, "", std::move(args), "127.0.0.1:9", env);
    }

    // Unattended access on, its password in the session's keyring.
    void unattendedOn() {
        std::string cmd;
        for (const auto& v : session.env()) cmd += "'" + v + "' ";
        ASSERT_EQ(test::shellInput("env " + cmd + "secret-tool store --label=Morvask service Morvask.unattended account host",
                                   kPassword),
                  0);
        std::filesystem::create_directories(user->config() + "/Morvask");
        std::ofstream(user->config() + "/Morvask/Morvask.conf") << "[General]\nunattended=true\n";
    }

    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    test::GnomeSession session{withKeyring()};
    std::filesystem::path root;
    std::optional<UserDirs> user;
};

// The main window on the screen, seen through the screen cast; the picture
// is kept beside the test binary for people to look at.
TEST_F(WaylandProgramTest, ShowsItsMainWindowAsANativeWaylandClient) {
    test::SessionEnvironment env(session);
    auto desktop = gnomeDesktop();
    ASSERT_NE(desktop, nullptr);
    const QImage before = screenNow(*desktop);
    ASSERT_FALSE(before.isNull());

    auto app = start({});
    ASSERT_TRUE(waitFor([&] { return app->output().find("status: Hazır.") != std::string::npos; })) << app->output();
    QImage after;
    // The window is on the screen once a good part of the screen changed.
    ASSERT_TRUE(waitFor([&] {
        after = screenNow(*desktop);
        return pixelsDiffering(before, after) > 100000;
    })) << app->output();
    EXPECT_TRUE(after.save(QString::fromStdString(std::string(MORVASK_BIN_DIR) + "/wayland-main-window.png")));
    EXPECT_EQ(app->output().find("xcb"), std::string::npos) << "not a Wayland client:\n" << app->output();
    EXPECT_EQ(app->stop(), 0) << app->output();
}

// Started as the login agent, it shares the GNOME desktop: an unattended
// viewer is admitted and sees the screen; quitting sends it bye.
TEST_F(WaylandProgramTest, AgentSharesTheGnomeDesktop) {
    unattendedOn();
    test::TestWindow window(session);
    ASSERT_TRUE(window.waitLine("shown 1280x800")) << window.output();
    auto app = start({"--agent"});
    ASSERT_TRUE(waitFor([&] { return app->output().find("status: Paylaşım açık. ID: ") != std::string::npos; }))
        << app->output();

    auto v = TestViewer::direct(kPort);
    ASSERT_EQ(v->login(kPassword), TestViewer::Outcome::accepted) << app->output();
    auto f = v->waitFor(Msg::frame);
    ASSERT_TRUE(f) << app->output();
    RemoteCanvas canvas;
    canvas.drawFrame(f->payload);
    ASSERT_EQ(canvas.width(), 1280);
    ASSERT_EQ(canvas.height(), 800);
    // The test window fills the screen (the program's own is minimised).
    bool quadrants = false;
    for (int i = 0; i < 50 && !quadrants; ++i) {
        quadrants = near(canvas.pixel(320, 200), 0xd02828) && near(canvas.pixel(960, 200), 0x28a050) &&
                    near(canvas.pixel(320, 600), 0x2850d0) && near(canvas.pixel(960, 600), 0xe0c020);
        if (!quadrants)
            if (auto next = v->waitFor(Msg::frame, 1s)) canvas.drawFrame(next->payload);
    }
    EXPECT_TRUE(quadrants) << std::hex << canvas.pixel(320, 200) << " " << canvas.pixel(960, 600);

    EXPECT_EQ(app->stop(), 0) << app->output();
    EXPECT_TRUE(v->waitFor(Msg::bye, 5s));
}

}  // namespace
