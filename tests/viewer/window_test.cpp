// The viewer window and its screen view on a live session over loopback:
// what the host receives for the local user's input, and how frames reach
// the screen.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "core/messages.h"
#include "core/msg.h"
#include "platform/clipboard.h"
#include "platform/dispatch.h"
#include "platform/key_positions.h"
#include "tests/session/rig.h"
#include "tests/viewer/frames.h"
#include "tests/viewer/widgets_env.h"
#include "tests/viewer/xdotool.h"
#include "ui/brand.h"
#include "ui/flat_button.h"
#include "viewer/screen_view.h"
#include "viewer/local_keys.h"
#include "viewer/viewer_controller.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {

// The variable exists only so that the call runs during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it; the X server and the QApplication are
// made later, in its SetUp.
auto* const env = ::testing::AddGlobalTestEnvironment(new test::WidgetsEnv);

// A viewer window on one end of a loopback session; the test plays the host
// on the other end's raw channel.
struct Viewer {
    // The session is told not to start side A, because this constructor builds that side's peer
    // itself, with or without a clipboard.
    explicit Viewer(bool withClipboard = false)
        : s(makeQtDispatch(), nullptr, false, nullptr, /*startA=*/false) {
        // The pointer away from where the window appears: no move of its own
        // reaches the session.
        test::xdotool(test::WidgetsEnv::viewerDisplay(), {"mousemove", "0", "0"});
        auto dispatch = makeQtDispatch();
        // Only the clipboard test asks for a real clipboard; the others pass null.
        s.a.peer = std::make_shared<Peer>(s.a.ch, dispatch, withClipboard ? makeQtClipboard() : nullptr, s.threads,
                                           s.clipSets);
        v = ViewerController::create(s.a.peer, "deneme", dispatch, std::make_shared<LocalKeys>());
        // The read loop starts after the controller has been created on the peer, so no record is
        // read before there is a viewer for it. The thread's copy of the pointer keeps the peer
        // alive while the loop runs.
        s.a.loop = std::thread([p = s.a.peer] { p->loop(); });
        v->window()->show();
        test::pumpUntil([&] { return v->window()->isVisible(); }, 5s);
    }
    // Closing can leave work queued for this thread. The short pump lets it run while the session
    // still exists, since members are destroyed only after this body.
    ~Viewer() {
        v->closeWindow();
        v.reset();
        test::pumpUntil([] { return false; }, 50ms);
    }
    // Sends a whole 1920 × 1080 frame and waits until it is on the screen view.
    void showRemote(int W = 1920, int H = 1080) {
        // One tile at (0, 0) covers the whole screen. The wait looks at the width alone, so a
        // second call with the same W returns without waiting for its own frame.
        s.b.ch->send(Msg::frame, test::tile(W, H, 0, 0, W, H, 0x336699));
        ASSERT_TRUE(test::pumpUntil([&] { return v->screen()->remoteW() == W; }, 10s));
    }
    // The next record from the viewer other than ping, clipboard polls included.
    SecureChannel::Record next() { return s.next(); }
    MouseMsg nextMouse() {
        auto r = next();
        EXPECT_EQ(r.type, Msg::mouse);
        // A payload that cannot be decoded becomes action 255, which no test expects, so the
        // caller's comparison fails instead of reading an absent value.
        return decodeMouse(r.payload).value_or(MouseMsg{255});
    }
    KeyMsg nextKey() {
        auto r = next();
        EXPECT_EQ(r.type, Msg::key);
        // As with the mouse, key code -1 matches no expected key.
        return decodeKey(r.payload).value_or(KeyMsg{false, -1});
    }
    // The next record of a type (a move of the pointer that happens to be
    // over the new window may come first).
    SecureChannel::Record nextOf(std::uint8_t type) {
        // Records of other types are dropped here, so a test that checks order or the absence of
        // extra messages has to use next() instead.
        for (;;) {
            auto r = next();
            if (r.type == type) return r;
        }
    }
    // A record that marks a point in the stream.
    void mark() { s.a.peer->post(200, {}); }
    // The mark must be the very next record. Anything the viewer sent between the last record read
    // and the mark fails here, which is how the tests show that nothing extra was sent.
    void expectMark() { EXPECT_EQ(next().type, 200); }

    // Declared before the controller, so that it is destroyed after it.
    test::Session s;
    std::shared_ptr<ViewerController> v;
};

void mouse(QWidget* w, QEvent::Type t, QPointF at, Qt::MouseButton b = Qt::LeftButton) {
    // The last button argument is the set still held after the event, hence none on a release. For
    // a plain move the caller passes NoButton.
    QMouseEvent e(t, at, w->mapToGlobal(at), b, t == QEvent::MouseButtonRelease ? Qt::NoButton : b, Qt::NoModifier);
    // sendEvent calls the handler directly: it has finished on return, and no event loop turn, and
    // so no tick, comes between two calls.
    QCoreApplication::sendEvent(w, &e);
}

void key(QWidget* w, bool down, int qtKey, unsigned keycode, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // The X keycode goes in as the native scan code, which is what identifies the key by position;
    // the native virtual key and modifiers stay 0.
    QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, qtKey, mods, keycode, 0, 0);
    QCoreApplication::sendEvent(w, &e);
}

// Gives 0 when the name is unknown or the display cannot be opened; X keycodes start at 8, so 0 is
// never a real key. The display is opened at the first call, which must come after the
// environment's SetUp has filled in its name.
unsigned keycodeOf(const char* xkbName) {
    // Never closed: the display goes before the program's statics do.
    static KeyPositions* positions = openKeyPositions(test::WidgetsEnv::viewerDisplay()).release();
    return positions ? positions->keycodeOf(xkbName).value_or(0) : 0;
}

// The toolbar takes the top 38 pixels, leaving 700 - 38 = 662 for the screen view. Other tests
// here calculate with that 1100 × 662 view, so a change of size moves their expected coordinates
// too.
TEST(ViewerWindow, LayoutOfTheWindow) {
    Viewer x;
    EXPECT_EQ(x.v->window()->windowTitle().toStdString(), "Morvask - deneme");
    EXPECT_EQ(x.v->window()->size(), QSize(1100, 700));
    EXPECT_EQ(x.v->screen()->size(), QSize(1100, 662));
    EXPECT_EQ(x.v->screen()->geometry().top(), 38);
    struct Control {
        const char* text;
        QRect frame;
        QColor base;
    } buttons[] = {
        {"Dosya gönder", {186, 6, 130, 26}, Brand::slate()},
        {"Tam ekran", {324, 6, 110, 26}, Brand::slate()},
        {"Bağlantıyı kes", {442, 6, 130, 26}, Brand::danger()},
    };
    const auto found = x.v->window()->findChildren<FlatButton*>();
    ASSERT_EQ(found.size(), 3);
    for (const auto& b : buttons) {
        // Found by text, so the order in which the buttons were created does not matter.
        auto it = std::find_if(found.begin(), found.end(), [&](FlatButton* f) { return f->text() == QString::fromUtf8(b.text); });
        ASSERT_NE(it, found.end()) << b.text;
        EXPECT_EQ((*it)->geometry(), b.frame) << b.text;
        EXPECT_EQ((*it)->base(), b.base) << b.text;
    }
    auto* menu = x.v->window()->findChild<QComboBox*>();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->geometry(), QRect(62, 6, 110, 26));
    EXPECT_EQ(menu->currentText(), QString::fromUtf8("Orta"));
    EXPECT_EQ(menu->count(), 4);
}

TEST(ViewerWindow, TenFramesInOneCycleCauseOneRedraw) {
    Viewer x;
    x.showRemote();
    const int before = x.v->displayUpdates();
    // Ten tiles arrive while the user-interface thread is busy.
    for (int i = 0; i < 10; ++i) x.s.b.ch->send(Msg::frame, test::tile(1920, 1080, i * 64, 0, 64, 64, 0xffffff));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // This loop sleeps without running events, so the user-interface thread stays busy while the
    // tiles are decoded elsewhere. Tiles are applied in the order sent, so once pixel (586, 10) of
    // the last one is white, all ten are in the canvas.
    while (!test::near(x.v->canvas().pixel(9 * 64 + 10, 10), 0xffffff) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(2ms);
    test::pumpUntil([] { return false; }, 200ms);
    // The pump above is long enough for any further redraws to happen, so a count of exactly one
    // more means that the ten updates were merged.
    EXPECT_EQ(x.v->displayUpdates(), before + 1);
    // And the one copy shows all ten.
    for (int i = 0; i < 10; ++i) {
        std::uint32_t px;
        // Rows are 1920 × 4 bytes with no padding. For i = 9 the offset is 586 × 4 + 10 × 7680 =
        // 79144, that is column 586 of row 10. memcpy reads the four bytes whatever their
        // alignment.
        std::memcpy(&px, x.v->picture().pixels.data() + std::size_t(i * 64 + 10) * 4 + 10 * 1920 * 4, 4);
        EXPECT_TRUE(test::near(px, 0xffffff)) << i;
    }
}

// No frame is shown first, so the view has no remote size and a point in it stands for no remote
// pixel.
TEST(ViewerWindow, BeforeTheFirstFrameInputSendsNothing) {
    Viewer x;
    QWidget* view = x.v->screen();
    mouse(view, QEvent::MouseButtonPress, {100, 100});
    mouse(view, QEvent::MouseButtonRelease, {100, 100});
    mouse(view, QEvent::MouseMove, {200, 200}, Qt::NoButton);
    QWheelEvent w({100, 100}, view->mapToGlobal(QPointF(100, 100)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view, &w);
    test::pumpUntil([] { return false; }, 100ms);  // several ticks
    x.mark();
    x.expectMark();
}

// Each click must give exactly a press (action 1) and a release (action 2) at the same point, with
// button code 0 for left, 1 for right and 2 for all others. The view counts from the middle of its
// pixel: 1099.5 × 1920 / 1100 = 1919.1, the last column, where 1099 alone would give 1918.
TEST(ViewerWindow, ClicksMapOntoTheRemoteScreenWithoutExtraMoves) {
    Viewer x;
    x.showRemote();
    QWidget* view = x.v->screen();
    struct Case {
        const char* what;
        QPointF at;
        Qt::MouseButton button;
        std::uint8_t code;
        std::int32_t X, Y;
    } cases[] = {
        {"top-left corner", {0, 0}, Qt::LeftButton, 0, 0, 0},
        {"top-right corner", {1099, 0}, Qt::LeftButton, 0, 1919, 0},
        {"bottom-right corner", {1099, 661}, Qt::RightButton, 1, 1919, 1079},
        {"left bar, middle row", {0, 331}, Qt::MiddleButton, 2, 0, 540},
        {"another button counts as other", {550, 331}, Qt::BackButton, 2, 960, 540},
    };
    for (const auto& c : cases) {
        mouse(view, QEvent::MouseButtonPress, c.at, c.button);
        mouse(view, QEvent::MouseButtonRelease, c.at, c.button);
        test::pumpUntil([] { return false; }, 40ms);  // ticks run: still no move
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        // A stray move would turn up here or at the mark after the loop.
        EXPECT_EQ(x.nextMouse(), (MouseMsg{1, c.code, c.X, c.Y, 0})) << c.what;
        EXPECT_EQ(x.nextMouse(), (MouseMsg{2, c.code, c.X, c.Y, 0})) << c.what;
    }
    x.mark();
    x.expectMark();
}

TEST(ViewerWindow, MovesAreSampledOncePerTick) {
    Viewer x;
    x.showRemote();
    QWidget* view = x.v->screen();
    x.v->window()->activateWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return x.v->window()->isActiveWindow(); }, 5s));
    // Many moves within one cycle: one move message, at the last position.
    for (int i = 0; i <= 100; ++i) mouse(view, QEvent::MouseMove, {double(i), 331}, Qt::NoButton);
    const std::int64_t tick = x.v->ticks();
    // Three ticks leave room for a second move message, if one were sent, to get in ahead of the
    // mark.
    test::pumpUntil([&] { return x.v->ticks() >= tick + 3; }, 5s);
    const MouseMsg m = x.nextMouse();
    EXPECT_EQ(m.action, 0);
    // The last move was at 100, so the middle of that pixel gives 1920 × 100.5 / 1100 = 175.4, cut
    // to 175.
    EXPECT_EQ(m.x, std::int32_t(1920 * 100.5 / 1100));
    EXPECT_EQ(m.y, 540);
    x.mark();
    x.expectMark();
}

// Qt reports 120 angle units for a notch. Where a pixel delta is present it is used instead: 10
// pixels give 60, and the angle of 80 beside it is ignored.
TEST(ViewerWindow, WheelValues) {
    Viewer x;
    x.showRemote();
    QWidget* view = x.v->screen();
    struct Case {
        const char* what;
        QPoint pixel, angle;
        std::int32_t want;
    } cases[] = {
        {"one notch up", {}, {0, 120}, 120},
        {"one notch down", {}, {0, -120}, -120},
        {"precise 10 pixels", {0, 10}, {0, 80}, 60},
        {"horizontal only", {}, {120, 0}, 0},
    };
    for (const auto& c : cases) {
        QWheelEvent w({550, 331}, view->mapToGlobal(QPointF(550, 331)), c.pixel, c.angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view, &w);
        // Zero stands for no message at all. If one were sent, the mark after the loop would not
        // be next.
        if (c.want == 0) continue;
        EXPECT_EQ(x.nextMouse(), (MouseMsg{3, 0, 960, 540, c.want})) << c.what;
    }
    x.mark();
    x.expectMark();
}

// Keys are sent without any frame having been shown, unlike mouse input. The keys with no code
// must stay silent on both press and release, which the mark after each case checks.
TEST(ViewerWindow, ModifiersAndKeysByPosition) {
    Viewer x;
    QWidget* view = x.v->screen();
    struct Case {
        const char* what;
        int qtKey;
        const char* name;  // the key's XKB name on the viewer's keyboard
        std::optional<std::int32_t> vk;
    } cases[] = {
        {"Control", Qt::Key_Control, "LCTL", 17}, {"Alt", Qt::Key_Alt, "LALT", 18},
        {"Shift", Qt::Key_Shift, "LFSH", 16},     {"Super acts as Control", Qt::Key_Meta, "LWIN", 17},
        {"Caps Lock", Qt::Key_CapsLock, "CAPS", std::nullopt}, {"Insert", Qt::Key_Insert, "INS", std::nullopt},
        {"A", Qt::Key_A, "AC01", 65},            {"the key right of L", Qt::Key_Semicolon, "AC10", 186},
        {"keypad Enter", Qt::Key_Enter, "KPEN", 13}, {"F12", Qt::Key_F12, "FK12", 123},
    };
    for (const auto& c : cases) {
        const unsigned kc = keycodeOf(c.name);
        // An unknown name would otherwise send keycode 0 and make the silent cases pass for the
        // wrong reason.
        ASSERT_NE(kc, 0u) << c.name;
        key(view, true, c.qtKey, kc);
        key(view, false, c.qtKey, kc);
        if (c.vk) {
            EXPECT_EQ(x.nextKey(), (KeyMsg{true, *c.vk})) << c.what;
            EXPECT_EQ(x.nextKey(), (KeyMsg{false, *c.vk})) << c.what;
        }
        x.mark();
        x.expectMark();
    }
}

TEST(ViewerWindow, ControlVSendsAChangedClipboardFirst) {
    Viewer x(/*withClipboard=*/true);
    // The clipboard as it stood at the start may be sent by these polls. Everything up to the mark
    // is thrown away, so that a later clip record can only come from the new text.
    test::pumpUntil([&] { return x.v->ticks() >= 20; }, 5s);  // the first polls are done
    x.mark();
    while (x.next().type != 200) {
    }
    QWidget* view = x.v->screen();
    // The counter makes the text differ when the test is repeated in one process; the same text
    // again might not count as a change.
    static int run = 0;
    const std::string text = "yapıştırılacak " + std::to_string(++run);
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    // No tick can run between these: the poll is the key's own.
    key(view, true, Qt::Key_Control, keycodeOf("LCTL"));
    key(view, true, Qt::Key_V, keycodeOf("AB04"), Qt::ControlModifier);
    EXPECT_EQ(x.nextKey(), (KeyMsg{true, 17}));
    // The clipboard has to be between Control and V: if it came after V, the remote computer would
    // paste its old content.
    const SecureChannel::Record r = x.next();
    EXPECT_EQ(r.type, Msg::clip);
    EXPECT_EQ(toString(r.payload), text);
    EXPECT_EQ(x.nextKey(), (KeyMsg{true, 86}));
}

// No release event is sent to the view here, so both releases must come from the viewer itself
// when its window stops being active. Otherwise the keys would stay down on the host.
TEST(ViewerWindow, LosingFocusReleasesHeldKeys) {
    Viewer x;
    x.v->window()->activateWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return x.v->window()->isActiveWindow(); }, 5s));
    QWidget* view = x.v->screen();
    key(view, true, Qt::Key_Shift, keycodeOf("LFSH"));
    key(view, true, Qt::Key_A, keycodeOf("AC01"), Qt::ShiftModifier);
    EXPECT_EQ(x.nextKey(), (KeyMsg{true, 16}));
    EXPECT_EQ(x.nextKey(), (KeyMsg{true, 65}));
    QWidget other;
    other.resize(200, 200);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return !x.v->window()->isActiveWindow(); }, 5s));
    // The order of the releases is left open. Releasing one key twice would leave a single entry
    // in the set and fail the comparison.
    std::set<std::int32_t> released;
    for (int i = 0; i < 2; ++i) {
        const KeyMsg k = x.nextKey();
        EXPECT_FALSE(k.down);
        released.insert(k.vk);
    }
    EXPECT_EQ(released, (std::set<std::int32_t>{16, 65}));
}

// Typed at the viewer's X server: the toolkit's shortcuts do not see them.
TEST(ViewerWindow, ShortcutsGoToTheRemoteComputer) {
    // The helper key() hands events straight to the widget and so skips Qt's shortcut lookup. This
    // test needs real X key events, and therefore an active window whose screen view has the
    // focus.
    Viewer x;
    bool quit = false;
    QAction quitAction(x.v->window());
    quitAction.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // With application context the shortcut would fire wherever the focus is, so it stays quiet
    // only if the viewer takes the key first.
    quitAction.setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(&quitAction, &QAction::triggered, [&] { quit = true; });
    x.v->window()->addAction(&quitAction);
    x.v->window()->activateWindow();
    ASSERT_TRUE(test::pumpUntil([&] { return x.v->window()->isActiveWindow() && x.v->screen()->hasFocus(); }, 5s));

    // Presses in order; releases in any order.
    struct Case {
        const char* keys;
        std::vector<std::int32_t> vks;
    } cases[] = {
        {"ctrl+q", {17, 81}},
        {"ctrl+w", {17, 87}},
        {"Tab", {9}},
        {"shift+Tab", {16, 9}},
        {"alt+F4", {18, 115}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::xdotool(test::WidgetsEnv::viewerDisplay(), {"key", c.keys}));
        std::vector<std::int32_t> pressed;
        std::set<std::int32_t> released;
        // One press and one release for each key: ctrl+q gives four records.
        for (std::size_t i = 0; i < 2 * c.vks.size(); ++i) {
            // The viewer handles X events on this thread, so without pumping there would be no
            // record for nextKey to read.
            test::pumpUntil([] { return false; }, 20ms);
            const KeyMsg k = x.nextKey();
            if (k.down) pressed.push_back(k.vk);
            else released.insert(k.vk);
        }
        EXPECT_EQ(pressed, c.vks) << c.keys;
        EXPECT_EQ(released, std::set<std::int32_t>(c.vks.begin(), c.vks.end())) << c.keys;
        // Tab and shift+Tab would normally move the focus to another control in the window.
        EXPECT_TRUE(x.v->screen()->hasFocus()) << c.keys;
    }
    // Gives a shortcut or a close request that was still queued time to take effect before the
    // checks.
    test::pumpUntil([] { return false; }, 100ms);
    EXPECT_FALSE(quit) << "the local shortcut ran";
    EXPECT_TRUE(x.v->window()->isVisible());
}

TEST(ViewerWindow, QualityMenuAndFlashLine) {
    Viewer x;
    auto* menu = x.v->window()->findChild<QComboBox*>();
    ASSERT_TRUE(menu);
    // A combo box signals only a change of index, so each step picks a different one from the step
    // before; picking the same one again would send nothing to wait for.
    for (int i : {0, 2, 3, 1}) {
        menu->setCurrentIndex(i);
        auto r = x.nextOf(Msg::quality);
        EXPECT_EQ(r.type, Msg::quality);
        // The braces make a payload of one byte holding the quality value.
        EXPECT_EQ(r.payload, Bytes{ViewerController::kQualities[i]});
    }
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    x.v->flash("Dosya alınıyor: a.txt");
    EXPECT_EQ(x.v->flashText(), "Dosya alınıyor: a.txt");
    // The second text comes 2 s after the first. At 3.3 s the first one's timer has run out while
    // the second text is only about 1.3 s old, so clearing it then would be the old timer's doing.
    test::pumpUntil([] { return false; }, 2000ms);
    const auto t1 = Clock::now();
    x.v->flash("Dosya alındı: a.txt");
    // The first one's time runs out; the newer one stays.
    test::pumpUntil([&] { return Clock::now() - t0 > 3300ms; }, 5s);
    EXPECT_EQ(x.v->flashText(), "Dosya alındı: a.txt");
    EXPECT_TRUE(test::pumpUntil([&] { return x.v->flashText().empty(); }, 5s));
    // Counted from the second call, the text must last its full time; the bound of 2900 ms leaves
    // some slack for timer rounding.
    EXPECT_GE(Clock::now() - t1, 2900ms);
}

}  // namespace
