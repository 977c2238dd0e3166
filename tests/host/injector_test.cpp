// Injection on a private Xvfb, observed from outside the injector: where the
// pointer is by XQueryPointer, what a window receives by its events.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <thread>

#include "host/injector.h"
#include "platform/desktop.h"
#include "tests/support/event_window.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using morvask::test::ScopedDisplay;
using morvask::test::Xvfb;

namespace {

using test::EventWindow;
using test::keysymOf;

// The members are built in the order they are declared, and that order matters: x11Desktop() is
// given no display, so the server must be running and `use` must have selected it first. Each test
// declares its Injector after the Session, so the injector is destroyed while the server and
// `held` still exist.
struct Session {
    explicit Session(const std::string& size = "1920x1080", std::vector<std::string> extra = {})
        : server(size, std::move(extra)), use(server.display()) {}
    Xvfb server;
    ScopedDisplay use;
    // The desktop the injectors post into, and the modifiers they hold on
    // it, as a sharing engine has them.
    std::shared_ptr<Desktop> desktop = x11Desktop();
    // Every injector of a session is given this same object, so two of them can tell which
    // modifiers each one holds.
    HeldModifiers held;
};

}  // namespace

// Each axis is clamped on its own to 0 up to size minus one. On 1366x768 the point (5000, -20)
// becomes (1365, 0), and (-5, 100000) becomes (0, 767). The INT32 extremes would expose arithmetic
// that wraps before the clamp.
TEST(Injector, MovesAreClampedOntoTheMainDisplay) {
    Session s("1366x768");
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    ASSERT_TRUE(inj.available());
    struct Case {
        int x, y, wantX, wantY;
    } cases[] = {
        {100, 200, 100, 200}, {5000, -20, 1365, 0}, {-5, 100000, 0, 767}, {1365, 767, 1365, 767},
        {INT32_MIN, INT32_MAX, 0, 767},
    };
    for (const auto& c : cases) {
        inj.mouse(Injector::kMove, 0, c.x, c.y, 0);
        // The pointer is read straight after the call, without waiting, so a move must have
        // reached the server by the time mouse() returns.
        const auto p = win.pointer();
        EXPECT_EQ(p.x, c.wantX) << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.wantY) << c.x << "," << c.y;
    }
}

// Button 1 is X's Button3 and button 2 is X's Button2, because X numbers the middle button before
// the right one. No move comes first: the press itself must bring the pointer to (300, 400).
TEST(Injector, ButtonsArriveAsTheirXButtonsAtThePosition) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    struct Case {
        std::uint8_t button;
        unsigned xButton;
    } cases[] = {{0, Button1}, {1, Button3}, {2, Button2}};
    for (const auto& c : cases) {
        inj.mouse(Injector::kPress, c.button, 300, 400, 0);
        auto press = win.nextOf(ButtonPress);
        ASSERT_TRUE(press) << "button " << int(c.button);
        EXPECT_EQ(press->xbutton.button, c.xButton);
        EXPECT_EQ(press->xbutton.x_root, 300);
        EXPECT_EQ(press->xbutton.y_root, 400);
        inj.mouse(Injector::kRelease, c.button, 300, 400, 0);
        auto release = win.nextOf(ButtonRelease);
        ASSERT_TRUE(release);
        EXPECT_EQ(release->xbutton.button, c.xButton);
    }
}

// There is no drag action. A plain move becomes a drag because the server still counts the button
// as down and sets Button1Mask in the motion event.
TEST(Injector, MoveWithAHeldButtonIsADrag) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    inj.mouse(Injector::kPress, 0, 10, 10, 0);
    ASSERT_TRUE(win.nextOf(ButtonPress));
    inj.mouse(Injector::kMove, 0, 50, 60, 0);
    auto drag = win.nextOf(MotionNotify);
    ASSERT_TRUE(drag);
    EXPECT_TRUE(drag->xmotion.state & Button1Mask);
    // buttons() holds the numbers given to mouse(), so the left button is 0 here and not X's 1.
    EXPECT_EQ(inj.buttons(), std::set<int>{0});
    inj.mouse(Injector::kRelease, 0, 50, 60, 0);
    ASSERT_TRUE(win.nextOf(ButtonRelease));
    // The same move after the release must arrive without the mask, which shows that the button
    // went up on the server as well as in buttons().
    inj.mouse(Injector::kMove, 0, 70, 80, 0);
    auto move = win.nextOf(MotionNotify);
    ASSERT_TRUE(move);
    EXPECT_FALSE(move->xmotion.state & Button1Mask);
    EXPECT_TRUE(inj.buttons().empty());
}

// The value is divided by 120 and cut toward zero, but a result of zero still counts as one notch.
// So 250 gives 2, and 119 gives 1 instead of 0. Zero itself falls on the negative side and gives
// -1.
TEST(Injector, WheelNotchRule) {
    struct Case {
        int wheel, notches;
    } cases[] = {{120, 1}, {-240, -2}, {30, 1}, {-30, -1}, {250, 2}, {119, 1}, {-119, -1}, {0, -1}, {-360, -3}};
    for (const auto& c : cases) EXPECT_EQ(Injector::wheelNotches(c.wheel), c.notches) << c.wheel;
}

// Each notch is a full press and release, of Button4 for positive values and Button5 for the
// others. The pointer is parked at 640 first, so an event at x 5 would show that the wheel call's
// own position was used.
TEST(Injector, WheelNotchesAreButtons4And5WherethePointerIs) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    inj.mouse(Injector::kMove, 0, 640, 480, 0);
    // Clears the events of the opening move, so that the silence checked after each case concerns
    // the wheel alone.
    win.drain();
    struct Case {
        int wheel;
        unsigned xButton;
        int count;
    } cases[] = {{120, Button4, 1}, {-240, Button5, 2}, {30, Button4, 1}, {-30, Button5, 1}, {250, Button4, 2}};
    for (const auto& c : cases) {
        inj.mouse(Injector::kWheel, 0, 5, 5, c.wheel);  // the position plays no part
        for (int i = 0; i < c.count; ++i) {
            auto p = win.nextOf(ButtonPress);
            ASSERT_TRUE(p) << c.wheel;
            EXPECT_EQ(p->xbutton.button, c.xButton) << c.wheel;
            EXPECT_EQ(p->xbutton.x_root, 640);
            auto r = win.nextOf(ButtonRelease);
            ASSERT_TRUE(r);
        }
        EXPECT_FALSE(win.next(150ms)) << "too many notches for " << c.wheel;
    }
}

// 4 is the first value past the known actions and 255 the largest a byte holds. Both calls name
// (500, 500), so acting on either would show as an event and as a pointer away from 100.
TEST(Injector, ActionsAbove3AreIgnored) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    inj.mouse(Injector::kMove, 0, 100, 100, 0);
    win.drain();
    inj.mouse(4, 0, 500, 500, 0);
    inj.mouse(255, 0, 500, 500, 0);
    EXPECT_FALSE(win.next(200ms));
    EXPECT_EQ(win.pointer().x, 100);
}

// VK 17 is Control and 67 is C. Control is pressed as a key of its own, and the server then adds
// ControlMask to the C that follows. The keysym stays the lower-case c because Shift is not
// involved.
TEST(Injector, ControlCArrivesAsControlC) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    inj.key(true, 17);
    auto ctrl = win.nextOf(KeyPress);
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(keysymOf(*ctrl), static_cast<KeySym>(XK_Control_L));
    inj.key(true, 67);
    auto c = win.nextOf(KeyPress);
    ASSERT_TRUE(c);
    EXPECT_EQ(keysymOf(*c), static_cast<KeySym>(XK_c));
    EXPECT_TRUE(c->xkey.state & ControlMask);
    EXPECT_FALSE(c->xkey.state & ShiftMask);
    inj.key(false, 67);
    auto cUp = win.nextOf(KeyRelease);
    ASSERT_TRUE(cUp);
    EXPECT_TRUE(cUp->xkey.state & ControlMask);
    inj.key(false, 17);
    auto ctrlUp = win.nextOf(KeyRelease);
    ASSERT_TRUE(ctrlUp);
    EXPECT_EQ(keysymOf(*ctrlUp), static_cast<KeySym>(XK_Control_L));
    // A second C, after Control has gone up, shows that the modifier does not linger.
    inj.key(true, 67);
    auto plain = win.nextOf(KeyPress);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->xkey.state & ControlMask);
    inj.key(false, 67);
}

TEST(Injector, ModifierVksGiveTheirModifierStates) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    struct Case {
        int vk;
        unsigned mask;
    } cases[] = {{16, ShiftMask}, {17, ControlMask}, {18, Mod1Mask}, {91, Mod4Mask}, {92, Mod4Mask}};
    for (const auto& c : cases) {
        inj.key(true, c.vk);
        ASSERT_TRUE(win.nextOf(KeyPress)) << c.vk;
        inj.key(true, 65);
        auto a = win.nextOf(KeyPress);
        ASSERT_TRUE(a);
        // The comparison is for equality over the four modifier bits, so a modifier left down by
        // an earlier case fails here too. Other state bits are masked out.
        EXPECT_EQ(a->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.mask) << "VK " << c.vk;
        inj.key(false, 65);
        ASSERT_TRUE(win.nextOf(KeyRelease));
        inj.key(false, c.vk);
        ASSERT_TRUE(win.nextOf(KeyRelease));
    }
}

TEST(Injector, Vk13IsReturnAndUnmappedKeysAreIgnored) {
    Session s;
    EventWindow win;
    Injector inj(s.held, s.desktop->openInput());
    inj.key(true, 20);  // Caps Lock is not carried
    inj.key(false, 20);
    inj.key(true, 45);  // nor Insert
    inj.key(true, 13);
    // Had Caps Lock or Insert been injected, its press would be ahead of Return in the queue and
    // the keysym check would fail.
    auto ret = win.nextOf(KeyPress);
    ASSERT_TRUE(ret);
    EXPECT_EQ(keysymOf(*ret), static_cast<KeySym>(XK_Return));
    inj.key(false, 13);
    ASSERT_TRUE(win.nextOf(KeyRelease));
    EXPECT_FALSE(win.next(150ms));
}

// X merges the modifiers of all clients into one keyboard state, so B's key would normally inherit
// A's Shift. The injectors have to use the shared `held` to keep them apart.
TEST(Injector, EachSessionCarriesOnlyItsOwnModifiers) {
    Session s;
    EventWindow win;
    Injector a(s.held, s.desktop->openInput()), b(s.held, s.desktop->openInput());
    a.key(true, 16);  // viewer A holds Shift
    ASSERT_TRUE(win.nextOf(KeyPress));
    win.drain();
    b.key(true, 65);
    std::optional<XEvent> fromB;
    // Other key events may come before B's letter, so the loop passes over them until it finds the
    // press of a, or next() returns nothing.
    for (auto e = win.next(); e; e = win.next()) {
        if (e->type == KeyPress && keysymOf(*e) == XK_a) {
            fromB = e;
            break;
        }
    }
    ASSERT_TRUE(fromB);
    EXPECT_FALSE(fromB->xkey.state & ShiftMask) << "viewer A's Shift reached viewer B's key";
    b.key(false, 65);
    win.drain();
    // A's Shift must be in force again after B's key, without A pressing it a second time.
    a.key(true, 65);
    auto fromA = win.nextOf(KeyPress);
    ASSERT_TRUE(fromA);
    EXPECT_TRUE(fromA->xkey.state & ShiftMask);
    a.key(false, 65);
    EXPECT_TRUE(win.keyDown(XK_Shift_L)) << "A still holds Shift";
    // B pressing and releasing Shift leaves A's Shift down.
    b.key(true, 16);
    b.key(false, 16);
    EXPECT_TRUE(win.keyDown(XK_Shift_L));
    // Only now has the last holder let go, so only now may the key go up on the server.
    a.key(false, 16);
    EXPECT_FALSE(win.keyDown(XK_Shift_L));
}

TEST(Injector, EndingASessionReleasesWhatItHolds) {
    Session s;
    EventWindow win;
    {
        Injector inj(s.held, s.desktop->openInput());
        inj.key(true, 17);
        inj.key(true, 65);
        inj.mouse(Injector::kPress, 0, 200, 200, 0);
        inj.mouse(Injector::kPress, 1, 200, 200, 0);
        XSync(win.display(), False);
        ASSERT_TRUE(win.keyDown(XK_Control_L));
        ASSERT_TRUE(win.keyDown(XK_a));
        ASSERT_TRUE(win.pointer().mask & (Button1Mask | Button3Mask));
    }
    // The closing brace destroyed the injector, and its destructor must release the keys and
    // buttons still down. Otherwise they would stay pressed on the desktop with nobody left to
    // lift them.
    EXPECT_FALSE(win.keyDown(XK_Control_L));
    EXPECT_FALSE(win.keyDown(XK_a));
    EXPECT_EQ(win.pointer().mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

TEST(Injector, WithoutXtestNothingIsInjected) {
    // The extra arguments start the server without the XTEST extension. The display can still be
    // opened, so only the means of injecting is absent.
    Session s("1366x768", {"-extension", "XTEST"});
    EventWindow win;
    EXPECT_FALSE(s.desktop->inputAvailable());
    Injector inj(s.held, s.desktop->openInput());
    EXPECT_FALSE(inj.available());
    const auto before = win.pointer();
    inj.mouse(Injector::kMove, 0, before.x + 100, before.y + 100, 0);
    inj.mouse(Injector::kPress, 0, 10, 10, 0);
    inj.key(true, 65);
    EXPECT_EQ(win.pointer().x, before.x);
    EXPECT_FALSE(win.next(150ms));
}

// Here not even a connection can be made, so there is no Session. x11Desktop() must still return a
// usable object, and the Injector must accept whatever openInput() gives in this state.
TEST(Injector, NoDisplayMeansNoInput) {
    ScopedDisplay use(":9999");
    const auto desktop = x11Desktop();
    EXPECT_FALSE(desktop->inputAvailable());
    HeldModifiers held;
    Injector inj(held, desktop->openInput());
    EXPECT_FALSE(inj.available());
    inj.key(true, 65);  // does nothing, does not crash
}
