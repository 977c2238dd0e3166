// The GNOME desktop backend against a real headless GNOME session (mutter,
// PipeWire, WirePlumber) with a test window of known colours on it.
#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop.h"
#include "platform/desktop_choice.h"
#include "platform/key_positions.h"
#include "tests/support/gnome_session.h"
#include "tests/support/test_window.h"

using namespace morvask;
using namespace std::chrono_literals;

namespace {

// Bytes lie in memory as B, G, R and a fourth that is ignored here, so p[2] = 0xd0, p[1] = 0x28,
// p[0] = 0x28 gives 0xd02828, the form the probes are written in. Nothing checks x and y: they
// must lie inside the capture.
std::uint32_t pixelAt(const ScreenCapture& c, int x, int y) {
    const std::uint8_t* p = c.pixels() + c.pitch() * std::size_t(y) + std::size_t(x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// Grabs until the pixel has the colour (the compositor sends a frame when
// the window has drawn); true when it did within the limit.
bool waitForColour(ScreenCapture& c, int x, int y, std::uint32_t rgb, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<PixelRect> refreshed;
    while (std::chrono::steady_clock::now() < end) {
        // Any result but ok ends the wait at once, so a lost capture fails the test early instead
        // of after the full limit.
        if (c.grabChanged(refreshed) != GrabResult::ok) return false;
        if (pixelAt(c, x, y) == rgb) return true;
        // A timeout here is no failure: the loop grabs again until the limit, which can be overrun
        // by about one such wait.
        c.waitForChange(100ms);
    }
    return false;
}

class GnomeDesktopTest : public ::testing::Test {
protected:
    // The environment below is built from the session, so the session must stay declared first;
    // members are destroyed in reverse, the environment before the session.
    test::GnomeSession session;
    test::SessionEnvironment env{session};
};

TEST_F(GnomeDesktopTest, CapturesTheScreenExactlyAndFollowsChanges) {
    test::TestWindow window(session);
    ASSERT_TRUE(window.waitLine("shown 1280x800")) << window.output();
    auto desktop = gnomeDesktop();
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(desktop->kind(), DesktopKind::gnome);
    EXPECT_EQ(desktop->mainDisplayBounds(), (PixelRect{0, 0, 1280, 800}));
    auto cap = desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->width(), 1280);
    EXPECT_EQ(cap->height(), 800);
    EXPECT_TRUE(cap->tracksChanges());
    // The last pixel of the last quadrant is waited for first, since the probes below read the
    // capture once and do not retry.
    ASSERT_TRUE(waitForColour(*cap, 1279, 799, 0xe0c020));
    // Every corner and the centre of each quadrant, exactly.
    struct Probe { int x, y; std::uint32_t rgb; };
    // The points on either side of x 639/640 and y 399/400 sit on the quadrant borders, so a
    // picture shifted or scaled by one pixel gives a wrong colour there.
    for (const Probe& p : {Probe{0, 0, 0xd02828}, Probe{320, 200, 0xd02828}, Probe{639, 399, 0xd02828},
                           Probe{640, 0, 0x28a050}, Probe{960, 200, 0x28a050}, Probe{1279, 0, 0x28a050},
                           Probe{0, 799, 0x2850d0}, Probe{320, 600, 0x2850d0}, Probe{639, 400, 0x2850d0},
                           Probe{640, 400, 0xe0c020}, Probe{960, 600, 0xe0c020}, Probe{1279, 799, 0xe0c020}})
        EXPECT_EQ(pixelAt(*cap, p.x, p.y), p.rgb) << p.x << "," << p.y;

    // Nothing changed: a grab refreshes nothing.
    std::vector<PixelRect> refreshed;
    // Late frames from the start-up may still come in; the loop after this grab goes on until a
    // grab refreshes nothing or no change is announced for 300 ms.
    cap->waitForChange(300ms);
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    while (!refreshed.empty() && cap->waitForChange(300ms)) ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    EXPECT_TRUE(refreshed.empty());

    // A change arrives as a whole new picture; the one before stays.
    window.send("fill 102030 100 100 200 150");
    ASSERT_TRUE(cap->waitForChange(10s));
    ASSERT_TRUE(waitForColour(*cap, 150, 150, 0x102030));
    // The fill covers x 100 to 299 and y 100 to 249, so (99, 99) and (300, 250) are the nearest
    // points diagonally outside it and must keep the old red.
    EXPECT_EQ(pixelAt(*cap, 99, 99), 0xd02828u);
    EXPECT_EQ(pixelAt(*cap, 300, 250), 0xd02828u);
    // pixelAt reads only the current picture, so the same address and byte order are worked out
    // here on the previous one; pixel (150, 150) must still be red there.
    const std::uint8_t* prev = cap->previous() + cap->pitch() * 150 + 150 * 4;
    EXPECT_EQ(std::uint32_t(prev[2]) << 16 | std::uint32_t(prev[1]) << 8 | prev[0], 0xd02828u);
}

TEST_F(GnomeDesktopTest, PointerButtonsAndKeysReachTheWindow) {
    test::TestWindow window(session);
    ASSERT_TRUE(window.waitLine("shown 1280x800")) << window.output();
    auto desktop = gnomeDesktop();
    ASSERT_NE(desktop, nullptr);
    EXPECT_TRUE(desktop->inputAvailable());
    auto input = desktop->openInput();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->mainDisplay(), (PixelRect{0, 0, 1280, 800}));
    // The window learns of the new pointer a moment after it was made: the
    // first move that it sees is where the test starts.
    for (int i = 0; i < 100 && !window.waitLine("enter", 100ms); ++i) input->movePointer(10 + i % 2, 10);
    ASSERT_TRUE(window.waitLine("enter")) << window.output();
    input->movePointer(321, 234);
    input->button(PointerButton::left, true);
    input->button(PointerButton::left, false);
    EXPECT_TRUE(window.waitLine("press 1 321 234")) << window.output();
    EXPECT_TRUE(window.waitLine("release 1 321 234")) << window.output();
    input->movePointer(1000, 700);
    input->button(PointerButton::right, true);
    input->button(PointerButton::right, false);
    EXPECT_TRUE(window.waitLine("press 2 1000 700")) << window.output();
    // The wheel is sent as a button: one press and release pair must arrive as one step, 1 for up
    // and -1 for down.
    input->button(PointerButton::wheelUp, true);
    input->button(PointerButton::wheelUp, false);
    EXPECT_TRUE(window.waitLine("wheel 1")) << window.output();
    input->button(PointerButton::wheelDown, true);
    input->button(PointerButton::wheelDown, false);
    EXPECT_TRUE(window.waitLine("wheel -1")) << window.output();

    // Keys by position: the US layout of plain mutter types what they show.
    for (const char* k : {"AD05", "AC01", "AB07", "AE01", "SPCE"}) {
        // On the US layout these five positions give t, a, m, 1 and a space, the first five
        // characters of the text expected at the end.
        EXPECT_TRUE(input->keyAt(k, true)) << k;
        EXPECT_TRUE(input->keyAt(k, false)) << k;
    }
    // Shift goes by keysym, unlike the letters, and stays held across AC02, so that s arrives as
    // the capital S. isKeyDown must follow both the press and the release.
    EXPECT_TRUE(input->key(0xffe1 /* Shift_L */, true));
    EXPECT_TRUE(input->isKeyDown(0xffe1));
    input->keyAt("AC02", true);
    input->keyAt("AC02", false);
    input->key(0xffe1, false);
    EXPECT_FALSE(input->isKeyDown(0xffe1));
    // A name without a key is refused, and must type nothing: the comparison below is on the whole
    // text.
    EXPECT_FALSE(input->keyAt("NONE", true));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (window.typed() != "tam1 S" && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(window.typed(), "tam1 S") << window.output();
}

TEST_F(GnomeDesktopTest, ClipboardTextBothWaysAndFiles) {
    test::TestWindow window(session);
    ASSERT_TRUE(window.waitLine("shown 1280x800")) << window.output();
    auto desktop = gnomeDesktop();
    ASSERT_NE(desktop, nullptr);
    auto clip = desktop->clipboard();
    ASSERT_NE(clip, nullptr);
    auto input = desktop->openInput();  // the session that carries the clipboard
    ASSERT_NE(input, nullptr);

    const long before = clip->changeCount();
    clip->setText("Günaydın, dünya — ğüşiöçı");
    EXPECT_EQ(clip->changeCount(), before + 1);
    EXPECT_EQ(window.askUntil("clip-text", "clip-text Günaydın, dünya — ğüşiöçı"),
              "clip-text Günaydın, dünya — ğüşiöçı");
    EXPECT_EQ(clip->text(), "Günaydın, dünya — ğüşiöçı");

    const long ours = clip->changeCount();
    window.send("clip-set İSTANBUL 34");
    ASSERT_TRUE(window.waitLine("clip-set"));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (clip->changeCount() == ours && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    // Only a rise is required here, unlike the exact step of one after setText.
    EXPECT_GT(clip->changeCount(), ours);
    EXPECT_EQ(clip->text(), "İSTANBUL 34");
    EXPECT_TRUE(clip->files().empty());

    // The space and the ç would expose a path that is split at blanks or wrongly escaped on its
    // way, and two paths show that the order is kept.
    clip->setFiles({"/tmp/a b/ç.txt", "/tmp/x.bin"});
    EXPECT_EQ(window.askUntil("clip-files", "clip-files /tmp/a b/ç.txt|/tmp/x.bin"),
              "clip-files /tmp/a b/ç.txt|/tmp/x.bin");
    EXPECT_EQ(clip->files(), (std::vector<std::string>{"/tmp/a b/ç.txt", "/tmp/x.bin"}));
}

TEST_F(GnomeDesktopTest, TheCompositorGoingAwayIsALoss) {
    test::TestWindow window(session);
    ASSERT_TRUE(window.waitLine("shown 1280x800")) << window.output();
    auto desktop = gnomeDesktop();
    ASSERT_NE(desktop, nullptr);
    std::atomic<int> told{0};
    desktop->onLoss([&] { ++told; });
    auto cap = desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    auto input = desktop->openInput();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(desktop->losses(), 0u);

    session.killCompositor();
    const auto end = std::chrono::steady_clock::now() + 10s;
    std::vector<PixelRect> refreshed;
    // Starts as ok, so a loop that runs out of time without a loss fails the check after it.
    GrabResult r = GrabResult::ok;
    while (std::chrono::steady_clock::now() < end) {
        cap->waitForChange(100ms);
        r = cap->grabChanged(refreshed);
        if (r == GrabResult::lost) break;
    }
    EXPECT_EQ(r, GrabResult::lost);
    // Capture and input are both open, yet the compositor's end counts as one loss and calls the
    // callback once. On X11 each connection is counted by itself.
    EXPECT_EQ(desktop->losses(), 1u);
    EXPECT_EQ(desktop->lastLoss(), DesktopLoss::serverGone);
    EXPECT_EQ(told.load(), 1);
    EXPECT_FALSE(input->mainDisplay());
    EXPECT_FALSE(desktop->mainDisplayBounds());
    EXPECT_EQ(desktop->openCapture(), nullptr);
    input->movePointer(10, 10);  // does nothing, and does not hang
}

TEST(DesktopChoice, SessionKindFromTheEnvironment) {
    struct Case { const char* type; const char* wayland; const char* x; SessionKind want; };
    // A type of wayland or x11 decides alone. With tty, an empty type or none, an X display wins
    // over a Wayland one: "" with wayland-1 and :0 gives x11, tty with only wayland-1 gives
    // wayland. With nothing set the answer is x11.
    for (const Case& c : {Case{"wayland", "wayland-0", nullptr, SessionKind::wayland},
                          Case{"wayland", "wayland-0", ":0", SessionKind::wayland},  // Xwayland beside it
                          Case{"wayland", nullptr, nullptr, SessionKind::wayland},
                          Case{"x11", "wayland-0", ":0", SessionKind::x11},
                          Case{"x11", nullptr, ":1", SessionKind::x11},
                          Case{nullptr, nullptr, ":99", SessionKind::x11},          // Xvfb, no session
                          Case{"tty", "wayland-1", nullptr, SessionKind::wayland},
                          Case{"", "wayland-1", ":0", SessionKind::x11},
                          Case{nullptr, nullptr, nullptr, SessionKind::x11}})
        EXPECT_EQ(sessionKind(c.type, c.wayland, c.x), c.want)
            << (c.type ? c.type : "-") << " " << (c.wayland ? c.wayland : "-") << " " << (c.x ? c.x : "-");
}

}  // namespace

namespace {

// The viewer's keys on Wayland: the toolkit reports evdev codes + 8, and
// their names are the evdev keyboard's, whatever the layout.
TEST(EvdevKeyPositions, NamesOfEvdevKeyCodes) {
    auto keys = openEvdevKeyPositions();
    ASSERT_NE(keys, nullptr);
    struct Case { unsigned keycode; const char* name; };
    // The evdev code for A is 30, so keycode 38 is AC01; Escape is 1, so 9 is ESC. Every pair is
    // checked in both directions.
    for (const Case& c : {Case{38, "AC01"}, Case{47, "AC10"}, Case{24, "AD01"}, Case{34, "AD11"}, Case{35, "AD12"},
                          Case{48, "AC11"}, Case{59, "AB08"}, Case{60, "AB09"}, Case{31, "AD08"}, Case{49, "TLDE"},
                          Case{36, "RTRN"}, Case{65, "SPCE"}, Case{9, "ESC"}, Case{67, "FK01"}, Case{90, "KP0"},
                          Case{104, "KPEN"}, Case{111, "UP"}, Case{119, "DELE"}}) {
        EXPECT_EQ(keys->nameOf(c.keycode), c.name) << c.keycode;
        EXPECT_EQ(keys->keycodeOf(c.name), c.keycode) << c.name;
    }
    EXPECT_FALSE(keys->nameOf(0));
    EXPECT_FALSE(keys->keycodeOf("NONE"));
}

}  // namespace
