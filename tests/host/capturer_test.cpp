// The broadcast's view of capture: prepare, then grabs of the whole or the
// changed parts, on a private Xvfb.
#include <gtest/gtest.h>

#include "host/capturer.h"
#include "tests/support/xdraw.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using morvask::test::ScopedDisplay;
using morvask::test::XDraw;
using morvask::test::Xvfb;

// Checks the order capture depends on: a grab gives nothing until prepare has succeeded, and after
// that a picture, either whole or limited to what changed. The first two tests make prepare fail,
// once through an opener that returns null and once through an unusable display name. The last
// draws on a private server between grabs and compares the current picture with the previous one.
TEST(Capturer, GrabBeforePrepareIsAbsent) {
    int opened = 0;
    Capturer c([&] {
        ++opened;
        return std::unique_ptr<ScreenCapture>();
    });
    EXPECT_FALSE(c.grab(true));
    EXPECT_EQ(opened, 0) << "grab must not reach the display before prepare";
    EXPECT_FALSE(c.prepare());
    EXPECT_FALSE(c.grab(true));
}

TEST(Capturer, PrepareFailsWithoutADisplay) {
    ScopedDisplay use(":9999");
    Capturer c;
    EXPECT_FALSE(c.prepare());
    EXPECT_FALSE(c.grab(true));
}

TEST(Capturer, WholeAndChangedGrabs) {
    Xvfb server("1366x768");
    ScopedDisplay use(server.display());
    XDraw x;
    x.clear();
    Capturer c;
    ASSERT_TRUE(c.prepare());
    auto g = c.grab(true);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->whole);
    EXPECT_EQ(g->picture.width, 1366);
    EXPECT_EQ(g->picture.height, 768);
    ASSERT_TRUE(c.tracksChanges());

    ASSERT_TRUE(c.grab(false));  // the second picture catches up with the first
    // Six columns from x 1360 end at 1365, the last of the 1366-pixel screen. The sample at column
    // 1363, row 7 lies inside this square.
    x.fill(1360, 5, 6, 6, 0x0000ff);
    g = c.grab(false);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->whole);
    ASSERT_FALSE(g->changed.empty());
    const std::uint8_t* p = g->picture.pixels + 7 * g->picture.pitch + 1363 * 4;
    EXPECT_EQ(p[0], 0xff);  // blue first
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
    const std::uint8_t* q = g->previous.pixels + 7 * g->previous.pitch + 1363 * 4;
    EXPECT_EQ(q[0], 0) << "the previous picture is the one before the drawing";
}
