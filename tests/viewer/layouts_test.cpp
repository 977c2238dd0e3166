// Keys by position: text typed in the viewer, with the viewer's and the
// host's keyboards set to the same layout, arrives on the host exactly as
// typed. The host is the real sharing engine on an X server of its own; the
// text is read by a window there, through that server's own layout.
#include <gtest/gtest.h>

#include <QWidget>

#include "core/thread_owner.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "platform/dispatch.h"
#include "session/clip_sets.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/xkb_layout.h"
#include "tests/viewer/recording_connect_ui.h"
#include "tests/viewer/widgets_env.h"
#include "tests/viewer/xdotool.h"
#include "viewer/connect.h"
#include "viewer/connect_attempts.h"
#include "viewer/screen_view.h"
#include "viewer/viewer_controller.h"
#include "viewer/viewer_registry.h"
// Last: Xlib's macros.
#include <X11/XKBlib.h>

#include "tests/support/event_window.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {

auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetsEnv);

constexpr const char* kPw = "111111";

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | cp >> 6);
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3f));
        out += char(0x80 | (cp >> 6 & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
}

// The character of a keysym, for the keysyms of the layouts tested here.
std::optional<std::uint32_t> charOf(KeySym k) {
    if ((k >= 0x20 && k <= 0x7e) || (k >= 0xa0 && k <= 0xff)) return std::uint32_t(k);
    if ((k & 0xff000000) == 0x01000000) return std::uint32_t(k & 0xffffff);
    switch (k) {
        case 0x2bb: return 0x011f;  // gbreve
        case 0x2ab: return 0x011e;  // Gbreve
        case 0x1ba: return 0x015f;  // scedilla
        case 0x1aa: return 0x015e;  // Scedilla
        case 0x2b9: return 0x0131;  // idotless
        case 0x2a9: return 0x0130;  // Iabovedot
        default: return std::nullopt;
    }
}

class Layouts : public ::testing::Test {
protected:
    void SetUp() override {
        state->relayId.set("123456789");
        state->oneTimePassword.set(kPw);
        options.port = test::freePort();
        options.relaySlots = false;
        options.unattendedEnabled = [] { return false; };
        options.threads = &threads;
        engine = SharingEngine::create(state, hostUi, makeQtDispatch(), nullptr, options);
        engine->toggleShare();
        ASSERT_TRUE(state->sharing);
    }
    void TearDown() override {
        viewers.closeAll();
        test::pumpUntil([&] { return viewers.size() == 0; }, 10s);
        engine->stopShare();
        test::pumpUntil([&] { return engine->viewerCount() == 0; }, 10s);
        EXPECT_TRUE(engine->broadcast().waitEnd(10s));
        test::pumpUntil([] { return false; }, 100ms);
        test::setLayout(test::WidgetsEnv::viewerDisplay(), "us");
    }

    // Connects and gives the viewer's screen view the keyboard.
    std::shared_ptr<ViewerController> connect() {
        hostUi->answer(true);
        ConnectSettings s;
        s.threads = &threads;
        s.attempts = &attempts;
        s.viewers = &viewers;
        s.clipSets = &clipSets;
        s.dispatch = makeQtDispatch();
        s.relayAddress = "127.0.0.1:1";
        connectClicked({"127.0.0.1:" + std::to_string(options.port), kPw, false}, ui, s);
        if (!test::pumpUntil([&] { return viewers.size() == 1; }, 20s)) return nullptr;
        auto v = viewers.list().front();
        v->window()->activateWindow();
        if (!test::pumpUntil([&] { return v->window()->isActiveWindow() && v->screen()->hasFocus(); }, 10s))
            return nullptr;
        return v;
    }

    // The characters of the key presses that reach the window, as the host's
    // layout makes them, until `count` have arrived or the time is up.
    std::string typedOnHost(test::EventWindow& win, std::size_t count) {
        std::string out;
        std::size_t n = 0;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (n < count && std::chrono::steady_clock::now() < end) {
            test::pumpUntil([] { return false; }, 5ms);  // the viewer sends from this thread's events
            auto e = win.next(20ms);
            if (!e || e->type != KeyPress) continue;
            KeySym sym = 0;
            unsigned mods = 0;
            XkbLookupKeySym(win.display(), e->xkey.keycode, e->xkey.state, &mods, &sym);
            if (IsModifierKey(sym)) continue;
            if (const auto c = charOf(sym)) appendUtf8(out, *c);
            else out += "<?>";
            ++n;
        }
        return out;
    }

    // First, so that they go last: the owner joins the test's threads.
    ClipSets clipSets;
    ViewerRegistry viewers;
    ConnectAttempts attempts;
    ThreadOwner threads;
    test::Xvfb hostScreen{"1024x768"};
    test::ScopedDisplay onHostScreen{hostScreen.display()};
    std::shared_ptr<test::ScriptedHostUi> hostUi = std::make_shared<test::ScriptedHostUi>();
    std::shared_ptr<test::RecordingConnectUi> ui = std::make_shared<test::RecordingConnectUi>();
    std::shared_ptr<SharingState> state = std::make_shared<SharingState>();
    SharingOptions options;
    std::shared_ptr<SharingEngine> engine;
};

std::size_t characters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xc0) != 0x80;
    return n;
}

TEST_F(Layouts, TextTypedInTheViewerArrivesAsTypedOnTheSameLayout) {
    struct Case {
        const char* layout;      // the viewer's
        const char* hostLayout;  // the host's
        const char* text;        // typed in the viewer
        const char* arrives;     // read on the host
    } cases[] = {
        {"tr", "tr", "ğüşiöçı", "ğüşiöçı"},
        {"tr", "tr", "IĞÜŞİÖÇ", "IĞÜŞİÖÇ"},
        {"us", "us", "az;'[],./`-=", "az;'[],./`-="},
        {"us", "us", "AZ:\"{}<>?~_+", "AZ:\"{}<>?~_+"},
        {"de", "de", "äöüßzy#", "äöüßzy#"},
        {"de", "de", "ÄÖÜ?ZY'", "ÄÖÜ?ZY'"},
        // Keys travel by position: the host's layout decides the character.
        {"tr", "us", "ğüşı", "[];i"},
        {"us", "de", "yz[", "zyü"},
    };
    auto v = connect();
    ASSERT_TRUE(v) << ui->lastStatus();
    test::EventWindow win;  // on the host's screen, with its keyboard focus
    for (const auto& c : cases) {
        ASSERT_TRUE(test::setLayout(test::WidgetsEnv::viewerDisplay(), c.layout)) << c.layout;
        ASSERT_TRUE(test::setLayout(hostScreen.display(), c.hostLayout)) << c.hostLayout;
        test::pumpUntil([] { return false; }, 100ms);  // the toolkit takes the new keyboard
        win.drain();
        ASSERT_TRUE(test::xdotool(test::WidgetsEnv::viewerDisplay(), {"type", "--delay", "30", c.text}));
        EXPECT_EQ(typedOnHost(win, characters(c.arrives)), c.arrives) << c.layout << " to " << c.hostLayout;
    }
}

}  // namespace
