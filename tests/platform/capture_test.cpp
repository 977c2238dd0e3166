// Screen capture against a real X server: what the test draws with Xlib is
// what the capture returns, pixel for pixel. Each test has an Xvfb of its
// own, so tests running at the same time cannot draw into each other.
#include <gtest/gtest.h>
// After GoogleTest: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <vector>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "tests/support/xdraw.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using morvask::test::ScopedDisplay;
using morvask::test::XDraw;
using morvask::test::Xvfb;

namespace {

// Later fills paint over earlier ones, on the screen and in the expected picture, so their order
// matters.
struct Fill {
    int x, y, w, h;
    std::uint32_t rgb;
};

// Fills of known colours on black, including the far corner and a single pixel.
std::vector<Fill> scene(int W, int H) {
    // At 1366x768 the corner fill covers columns 1346 to 1365 and rows 748 to 767, and the blue
    // bottom line then takes its last row. The last fill ends at column 364, row 329, so smaller
    // screens than 365x330 do not fit.
    return {
        {10, 20, 100, 50, 0xff0000},
        {W - 20, H - 20, 20, 20, 0x123456},
        {W / 2, H / 3, 1, 1, 0x00ff00},
        {0, H - 1, W, 1, 0x0000ff},
        {300, 200, 65, 130, 0xfedcba},
    };
}

// The expected picture as 0xRRGGBB per pixel.
std::vector<std::uint32_t> expected(int W, int H, const std::vector<Fill>& fills) {
    // Zero is the black background. Nothing is clipped here, so each fill has to lie inside W x H.
    std::vector<std::uint32_t> px(std::size_t(W) * H, 0);
    for (const auto& f : fills)
        for (int y = f.y; y < f.y + f.h; ++y)
            for (int x = f.x; x < f.x + f.w; ++x) px[std::size_t(y) * W + x] = f.rgb;
    return px;
}

std::uint32_t rgbAt(const ScreenCapture& c, int x, int y) {
    // Rows are pitch() bytes apart, which may exceed the width times 4. Each pixel is four bytes,
    // blue first: 0x123456 is read from 56 34 12, and the fourth byte is ignored.
    const std::uint8_t* p = c.pixels() + std::size_t(y) * c.pitch() + std::size_t(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// Counts differing pixels and reports the first.
int mismatches(const ScreenCapture& c, const std::vector<std::uint32_t>& want) {
    int bad = 0;
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) {
            const std::uint32_t got = rgbAt(c, x, y), w = want[std::size_t(y) * c.width() + x];
            // The count rises only on a difference, and its value before the increment picks out
            // the first one, so a wholly wrong picture gives one message instead of one per pixel.
            if (got != w && bad++ == 0)
                ADD_FAILURE() << "first difference at (" << x << ", " << y << "): got " << std::hex << got
                              << " want " << w;
        }
    return bad;
}

void drawScene(XDraw& x, const std::vector<Fill>& fills) {
    x.clear();
    for (const auto& f : fills) x.fill(f.x, f.y, f.w, f.h, f.rgb);
}

// The drawing comes before the capture is opened, so the first grab has to fetch what was already
// on the screen.
void capturesWhatWasDrawn(Desktop& desktop, int W, int H) {
    XDraw x;
    ASSERT_EQ(x.width(), W);
    ASSERT_EQ(x.height(), H);
    const auto fills = scene(W, H);
    drawScene(x, fills);
    auto cap = desktop.openCapture();
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->width(), W);
    ASSERT_EQ(cap->height(), H);
    ASSERT_GE(cap->pitch(), std::size_t(W) * 4);
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    EXPECT_EQ(mismatches(*cap, expected(W, H, fills)), 0);
}

// A private screen for one test.
struct PrivateScreen {
    explicit PrivateScreen(const std::string& size = "1920x1080", std::vector<std::string> extra = {})
        : server(size, std::move(extra)), use(server.display()) {}
    // Members are built in this order and destroyed in reverse: the server must exist before its
    // display can be asked for, and it outlives the other two members.
    Xvfb server;
    ScopedDisplay use;
    // The display as the program shares it.
    std::shared_ptr<Desktop> desktop = x11Desktop();
};

}  // namespace

TEST(ScreenCapture, MatchesDrawingAt1920x1080) {
    PrivateScreen s;
    capturesWhatWasDrawn(*s.desktop, 1920, 1080);
}

TEST(ScreenCapture, MatchesDrawingAtOddSize) {
    PrivateScreen s("1366x768");
    capturesWhatWasDrawn(*s.desktop, 1366, 768);
}

TEST(ScreenCapture, PlainRequestsWithoutSharedMemory) {
    // The server runs with the shared memory extension off, so the capture has to get its pixels
    // another way, with an identical result.
    PrivateScreen s("1366x768", {"-extension", "MIT-SHM"});
    capturesWhatWasDrawn(*s.desktop, 1366, 768);
}

TEST(ScreenCapture, RegrabSeesNewDrawing) {
    PrivateScreen s;
    XDraw x;
    x.clear();
    auto cap = s.desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    EXPECT_EQ(rgbAt(*cap, 700, 500), 0u);
    x.fill(700, 500, 3, 3, 0x406080);
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    EXPECT_EQ(rgbAt(*cap, 700, 500), 0x406080u);
    EXPECT_EQ(rgbAt(*cap, 703, 500), 0u);
}

TEST(ScreenCapture, PointerIsNotInThePicture) {
    PrivateScreen s;
    XDraw x;
    x.clear();
    XWarpPointer(x.display(), None, x.root(), 0, 0, 0, 0, 960, 540);
    // Waits until the server has handled the warp; without it the grab could run while the pointer
    // is still elsewhere, and the test would prove nothing.
    XSync(x.display(), False);
    auto cap = s.desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    int lit = 0;
    for (int y = 500; y < 580; ++y)
        for (int xx = 920; xx < 1000; ++xx) lit += rgbAt(*cap, xx, y) != 0;
    EXPECT_EQ(lit, 0);
}

std::uint32_t rgbIn(const std::uint8_t* pixels, std::size_t pitch, int x, int y) {
    const std::uint8_t* p = pixels + std::size_t(y) * pitch + std::size_t(x) * 4;
    return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

bool covers(const std::vector<PixelRect>& rects, int px, int py) {
    for (const auto& r : rects)
        if (px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h) return true;
    return false;
}

TEST(ScreenCapture, ChangedPartsAreRefreshedAndThePreviousPictureKept) {
    PrivateScreen s;
    XDraw x;
    x.clear();
    auto cap = s.desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    ASSERT_TRUE(cap->tracksChanges());
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    std::vector<PixelRect> refreshed;
    // Both pictures catch up with the whole grab; then a still screen costs nothing.
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    EXPECT_TRUE(refreshed.empty()) << "nothing was drawn";

    x.fill(100, 70, 2, 2, 0xffffff);
    // Ends at column 1909 and row 1079, the last row of the screen, so a change touching the edge
    // is covered too.
    x.fill(1900, 1070, 10, 10, 0x00ffff);
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    EXPECT_TRUE(covers(refreshed, 100, 70));
    EXPECT_TRUE(covers(refreshed, 101, 71));
    EXPECT_TRUE(covers(refreshed, 1909, 1079));
    EXPECT_FALSE(covers(refreshed, 960, 540)) << "an untouched area was captured";
    EXPECT_EQ(rgbAt(*cap, 101, 71), 0xffffffu);
    EXPECT_EQ(rgbAt(*cap, 1909, 1079), 0x00ffffu);
    EXPECT_EQ(rgbIn(cap->previous(), cap->pitch(), 101, 71), 0u) << "the previous picture changed";

    // The other picture catches up with the same change, then nothing more.
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    EXPECT_FALSE(covers(refreshed, 960, 540));
    EXPECT_EQ(rgbAt(*cap, 101, 71), 0xffffffu);
    EXPECT_EQ(rgbIn(cap->previous(), cap->pitch(), 101, 71), 0xffffffu);
    ASSERT_EQ(cap->grabChanged(refreshed), GrabResult::ok);
    // The list held rectangles after the grab that first saw this change, so finding it empty here
    // also shows that a grab replaces the list instead of adding to it.
    EXPECT_TRUE(refreshed.empty());
}

// Whatever the order of drawings, changed grabs and whole grabs, the picture
// is the screen and the previous picture is the screen at the grab before.
TEST(ScreenCapture, BothPicturesStayTrueOverManyGrabs) {
    PrivateScreen s("640x480");
    XDraw x;
    x.clear();
    auto cap = s.desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    auto truth = [&] {
        std::vector<std::uint32_t> px(640 * 480);
        // Read over the connection that did the drawing, so fills sent earlier are handled before
        // the image is taken. The mask below keeps only the 24 colour bits.
        XImage* img = XGetImage(x.display(), x.root(), 0, 0, 640, 480, AllPlanes, ZPixmap);
        for (int yy = 0; yy < 480; ++yy)
            for (int xx = 0; xx < 640; ++xx) px[yy * 640 + xx] = XGetPixel(img, xx, yy) & 0xffffff;
        XDestroyImage(img);
        return px;
    };
    auto same = [&](const std::uint8_t* pixels, const std::vector<std::uint32_t>& want) {
        for (int yy = 0; yy < 480; ++yy)
            for (int xx = 0; xx < 640; ++xx)
                if (rgbIn(pixels, cap->pitch(), xx, yy) != want[yy * 640 + xx]) return false;
        return true;
    };
    ASSERT_EQ(cap->grabAll(), GrabResult::ok);
    auto before = truth();
    unsigned seed = 7;
    auto rnd = [&](unsigned n) {
        // The fixed seed gives the same numbers on every run, and the unsigned product simply
        // wraps. From 7 the first shifted value is 13397077, so rnd(4) gives 1 and the first round
        // draws one fill.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::vector<PixelRect> refreshed;
    for (int round = 0; round < 40; ++round) {
        const unsigned fills = rnd(4);  // sometimes none
        // Fills may run past the edge: x up to 599 with a width up to 90 reaches column 688 of
        // 640. The truth is read back from the server, so no clipping is modelled here.
        for (unsigned f = 0; f < fills; ++f)
            x.fill(int(rnd(600)), int(rnd(440)), 1 + int(rnd(90)), 1 + int(rnd(60)), rnd(0xffffff));
        const bool whole = rnd(6) == 0;
        ASSERT_EQ(whole ? cap->grabAll() : cap->grabChanged(refreshed), GrabResult::ok);
        const auto now = truth();
        ASSERT_TRUE(same(cap->pixels(), now)) << "round " << round << (whole ? " (whole)" : "");
        ASSERT_TRUE(same(cap->previous(), before)) << "round " << round;
        // Becomes the wanted previous picture of the next round, even when this round drew
        // nothing.
        before = now;
    }
}

TEST(ScreenCapture, WithoutDamageEveryGrabIsWhole) {
    PrivateScreen s("1366x768", {"-extension", "DAMAGE"});
    XDraw x;
    x.clear();
    auto cap = s.desktop->openCapture();
    ASSERT_NE(cap, nullptr);
    EXPECT_FALSE(cap->tracksChanges());
    x.fill(10, 10, 5, 5, 0xff00ff);
    std::vector<PixelRect> changed;
    ASSERT_EQ(cap->grabChanged(changed), GrabResult::ok);
    // Without change tracking the answer is one rectangle of the whole screen, though just 5x5
    // pixels were drawn.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (PixelRect{0, 0, 1366, 768}));
    EXPECT_EQ(rgbAt(*cap, 12, 12), 0xff00ffu);
}

TEST(ScreenCapture, NoDisplayNoCapture) {
    ScopedDisplay use(":9999");
    const auto desktop = x11Desktop();
    // The desktop object itself must exist even with no server to reach; the failure shows as a
    // null capture and absent bounds.
    EXPECT_EQ(desktop->openCapture(), nullptr);
    EXPECT_FALSE(desktop->mainDisplayBounds());
}

TEST(ScreenCapture, MainDisplayBounds) {
    PrivateScreen s("1366x768");
    EXPECT_EQ(s.desktop->mainDisplayBounds(), (PixelRect{0, 0, 1366, 768}));
}
