// The desktop program as a person meets it: the real morvask binary on a
// private Xvfb under openbox, with the test session's keyring, viewers
// built from the program's own channel classes on port 7770.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/byte_codec.h"
#include "core/ids.h"
#include "core/keychain.h"
#include "core/msg.h"
#include "core/store.h"
#include "net/sock.h"
#include "tests/support/app_process.h"
#include "tests/support/loopback.h"
#include "tests/support/test_viewer.h"
#include "tests/support/window_manager.h"
#include "tests/support/xdraw.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using test::AppProcess;
using test::portAccepts;
using test::TestViewer;
using test::UserDirs;
using test::WindowManager;
using State = WindowManager::State;

namespace {

// Stored in the keyring by unattendedOn() and sent by admitted(); both must use the same text. It
// has a space and letters outside ASCII, so it also passes through every step as UTF-8.
constexpr const char* kPassword = "katılımsız erişim 7";
// The size of the virtual screen, and so the size a full frame must report.
constexpr int kW = 1280, kH = 800;

// Waits for the port to open or, with `open` false, to close. The port is tried before the clock
// is looked at, so even a limit of zero gives one attempt. Between attempts it sleeps 50 ms.
bool waitPort(bool open, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (portAccepts(kPort) != open) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A frame's payload starts with the screen's width at byte 0 and its height at byte 4. The changed
// area follows as x, y, width and height at bytes 8, 12, 16 and 20, which getsAFreshFrame() reads.
std::pair<int, int> frameSize(const SecureChannel::Record& r) { return {readI32(r.payload, 0), readI32(r.payload, 4)}; }

// A frame drawn after the screen changed, covering the change: the viewer
// receives this display, continuously.
bool getsAFreshFrame(TestViewer& v, test::XDraw& screen, std::uint32_t rgb) {
    // Uses up frames that were already on their way, until none comes for 100 ms. Otherwise an old
    // frame could be taken for the answer to the drawing below. The limit of 50 keeps a screen
    // that never rests from holding the test here.
    for (int i = 0; i < 50; ++i)
        if (!v.waitFor(Msg::frame, 100ms)) break;
    screen.fill(40, 40, 200, 150, rgb);
    auto f = v.waitFor(Msg::frame, 10s);
    if (!f) return false;
    const int x = readI32(f->payload, 8), y = readI32(f->payload, 12);
    const int w = readI32(f->payload, 16), h = readI32(f->payload, 20);
    // The drawn area runs from (40, 40) to (240, 190), and the frame must contain all of it. A
    // full frame at (0, 0) passes; one that starts at x = 64 fails, even if it overlaps most of
    // the drawing.
    return x <= 40 && y <= 40 && x + w >= 240 && y + h >= 190;
}

// Runs the real program against a virtual screen, a window manager and a home folder of its own. A
// test calls unattendedOn() before it starts an AppProcess, then waits for the port or the window,
// and lets viewers in through admitted().
class ProgramTest : public ::testing::Test {
protected:
    // The keyring entry does not live under `root`, so it is removed separately; one left by an
    // earlier run would otherwise serve as this test's password. The port is checked last, and
    // TearDown() still runs after a skip.
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("morvask-program-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        user.emplace(root.string());
        Keychain::remove(Store::uService(), "host");
        if (portAccepts(kPort)) GTEST_SKIP() << "port 7770 is taken by another program";
    }
    void TearDown() override {
        Keychain::remove(Store::uService(), "host");
        // Takes the overload that reports errors through `ec`, so a folder that cannot be removed
        // does not throw out of TearDown().
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Unattended access on, with its password in the session's keyring.
    void unattendedOn() {
        ASSERT_TRUE(Store::saveUnattendedPassword(kPassword)) << "no Secret Service (run through scripts/test-session.sh)";
        // An ofstream creates the file but not its folders. The stream below is a temporary,
        // closed at the end of its statement, so the settings are on disk before the program
        // starts.
        std::filesystem::create_directories(user->config() + "/Morvask");
        std::ofstream(user->config() + "/Morvask/Morvask.conf") << "[General]\nunattended=true\n";
    }

    // Returns null after recording a failure that does not stop the test, so callers must check
    // the pointer before they use it.
    std::unique_ptr<TestViewer> admitted() {
        auto v = TestViewer::direct(kPort);
        const auto outcome = v->login(kPassword);
        EXPECT_EQ(outcome, TestViewer::Outcome::accepted);
        // The move is required: inside the conditional the local would otherwise be copied, which
        // a unique_ptr does not allow.
        return outcome == TestViewer::Outcome::accepted ? std::move(v) : nullptr;
    }

    // The keys go to whichever window has the focus, so a caller first waits until the right one
    // is active.
    void pressCtrlQ() {
        Display* d = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(d, nullptr);
        // XTest takes key codes, which depend on the server's keyboard map, so they are looked up
        // from the key symbols.
        const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), q = XKeysymToKeycode(d, XK_q);
        XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(d, q, True, CurrentTime);
        XTestFakeKeyEvent(d, q, False, CurrentTime);
        XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
        // Sends the queued events and waits until the server has handled them, before the
        // connection is closed.
        XSync(d, False);
        XCloseDisplay(d);
    }

    test::Xvfb xvfb{std::to_string(kW) + "x" + std::to_string(kH)};
    // Declared after `xvfb` because members are built in this order and it needs the running
    // display. They are destroyed in reverse, so it goes before the screen does.
    WindowManager wm{xvfb.display()};
    std::filesystem::path root;
    std::optional<UserDirs> user;
};

// A first start with a fresh home: every folder the program made for its
// data and settings is 0700, every file in them 0600.
TEST_F(ProgramTest, AFirstStartKeepsItsFilesPrivate) {
    namespace fs = std::filesystem;
    // Only the home itself exists; the program makes the rest.
    fs::remove_all(user->home + "/.config");
    fs::remove_all(user->home + "/.local");
    AppProcess app(*user, xvfb.display(), {});
    ASSERT_TRUE(wm.waitWindow("Morvask")) << app.output();
    const fs::path id = user->data() + "/Morvask/id.txt";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(id) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(id)) << "the program wrote no ID\n" << app.output();
    // The program has ended before the folders are walked, so no file appears or disappears during
    // the walk.
    EXPECT_EQ(app.stop(), 0) << app.output();

    int folders = 0, files = 0;
    for (const char* top : {".local", ".config"}) {
        const fs::path base = fs::path(user->home) / top;
        if (!fs::exists(base)) continue;
        // lstat() looks at an entry itself and not at what a link points to. The mask keeps the
        // set-user, set-group and sticky bits along with the permissions, so a folder with one of
        // those set does not pass as 0700.
        auto mode = [](const fs::path& p) {
            struct stat st{};
            ::lstat(p.c_str(), &st);
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(base), 0700u) << base;
        ++folders;
        for (auto& e : fs::recursive_directory_iterator(base)) {
            if (e.is_directory()) {
                EXPECT_EQ(mode(e.path()), 0700u) << e.path();
                ++folders;
            } else {
                EXPECT_EQ(mode(e.path()), 0600u) << e.path();
                ++files;
            }
        }
    }
    // Guards against a pass on an empty tree, where the loops above would have nothing to check.
    EXPECT_GE(folders, 3) << ".local, .local/share and the data folder";
    EXPECT_GE(files, 1) << "id.txt";
}

TEST_F(ProgramTest, AgentStartSharesMinimisedAndServesAnUnattendedViewer) {
    unattendedOn();
    AppProcess app(*user, xvfb.display(), {"--agent"});
    ASSERT_TRUE(waitPort(true)) << app.output();
    auto win = wm.waitWindow("Morvask");
    ASSERT_TRUE(win) << app.output();
    EXPECT_TRUE(wm.waitState(*win, State::minimised)) << "the agent's window ends up minimised";

    // The ID it shows is the one it keeps.
    std::ifstream idFile(user->data() + "/Morvask/id.txt");
    std::string id;
    // Reading with >> stops at white space, so a line end after the ID does not count towards its
    // nine characters.
    idFile >> id;
    EXPECT_EQ(id.size(), 9u);

    auto v = admitted();
    ASSERT_TRUE(v);
    auto f = v->waitFor(Msg::frame);
    ASSERT_TRUE(f) << "no frame";
    EXPECT_EQ(frameSize(*f), std::make_pair(kW, kH));
    test::XDraw screen(xvfb.display().c_str());
    // The first frame may show a screen captured once; a change drawn now must reach the viewer as
    // well, with the window still minimised.
    EXPECT_TRUE(getsAFreshFrame(*v, screen, 0x2b858d));
    v.reset();
    EXPECT_EQ(app.stop(), 0) << app.output();
}

TEST_F(ProgramTest, ClosingTheWindowKeepsSharingAndASecondStartBringsItBack) {
    unattendedOn();
    AppProcess app(*user, xvfb.display(), {"--agent"});
    ASSERT_TRUE(waitPort(true)) << app.output();
    auto win = wm.waitWindow("Morvask");
    ASSERT_TRUE(win);
    ASSERT_TRUE(wm.waitState(*win, State::minimised));

    // A second start raises the first window and ends at once.
    {
        AppProcess second(*user, xvfb.display(), {});
        auto st = second.waitExit(10s);
        ASSERT_TRUE(st) << "the second copy keeps running";
        EXPECT_EQ(*st, 0) << second.output();
    }
    EXPECT_TRUE(wm.waitState(*win, State::normal));
    EXPECT_TRUE(wm.waitActive(*win)) << "the first window is in front";
    EXPECT_EQ(wm.windows("Morvask").size(), 1u) << "one copy, one window";

    // Closing hides it; the program keeps running and sharing.
    wm.close(*win);
    ASSERT_TRUE(wm.waitHidden(*win));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(portAccepts(kPort));
    // A new viewer, logged in after the window was hidden, shows that the program still admits
    // people and does not merely hold the port open.
    auto v = admitted();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->waitFor(Msg::frame));

    // And a later start brings the same window back.
    {
        AppProcess third(*user, xvfb.display(), {});
        auto st = third.waitExit(10s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 0);
    }
    auto back = wm.waitWindow("Morvask");
    ASSERT_TRUE(back);
    // The same window ID means that closing only hid the window; one built anew would have another
    // ID.
    EXPECT_EQ(*back, *win);
    EXPECT_TRUE(wm.waitState(*back, State::normal));
    v.reset();
    EXPECT_EQ(app.stop(), 0) << app.output();
}

TEST_F(ProgramTest, QuittingWithTwoViewersSaysByeClosesThePortAndExitsZero) {
    unattendedOn();
    enum class How { menu, sigterm };
    // Each way of quitting gets its own process. The second round needs the port free again, which
    // the last check of the first round confirms.
    for (How how : {How::menu, How::sigterm}) {
        SCOPED_TRACE(how == How::menu ? "menu" : "SIGTERM");
        AppProcess app(*user, xvfb.display(), {"--agent"});
        ASSERT_TRUE(waitPort(true)) << app.output();
        auto win = wm.waitWindow("Morvask");
        ASSERT_TRUE(win);
        auto a = admitted();
        auto b = admitted();
        ASSERT_TRUE(a && b);
        // Waiting for a frame on each viewer makes sure both sessions are running when the program
        // is told to quit.
        ASSERT_TRUE(a->waitFor(Msg::frame));
        ASSERT_TRUE(b->waitFor(Msg::frame));

        // For the menu the time also covers the second start and the waits for the window, so the
        // two printed figures are not directly comparable. The figure is only printed; the limit
        // that counts is the 5 s wait for the exit.
        const auto start = std::chrono::steady_clock::now();
        if (how == How::menu) {
            // Bring the window forward (a second start does), then Ctrl+Q.
            AppProcess second(*user, xvfb.display(), {});
            ASSERT_TRUE(second.waitExit(10s));
            ASSERT_TRUE(wm.waitActive(*win));
            ASSERT_TRUE(wm.waitState(*win, State::normal));
            pressCtrlQ();
        } else {
            app.signal(SIGTERM);
        }
        const auto status = app.waitExit(5s);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(status) << "still running 5 s after quitting\n" << app.output();
        EXPECT_EQ(*status, 0) << app.output();
        std::printf("figure: quit with two viewers (%s) took %lld ms\n", how == How::menu ? "menu" : "SIGTERM",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The program has already exited here, so a bye that arrives must have been sent before it
        // ended.
        EXPECT_TRUE(a->waitFor(Msg::bye, 5s)) << "viewer a had no bye";
        EXPECT_TRUE(b->waitFor(Msg::bye, 5s)) << "viewer b had no bye";
        EXPECT_TRUE(a->waitEnded(5s));
        EXPECT_TRUE(b->waitEnded(5s));
        EXPECT_FALSE(portAccepts(kPort)) << "the listener is closed";
    }
}

}  // namespace
