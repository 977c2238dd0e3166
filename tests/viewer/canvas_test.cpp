// The frame canvas: the size limits, where a tile lands, a new remote size,
// untrusted JPEG headers and rectangles outside the canvas.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "platform/jpeg.h"
#include "tests/viewer/frames.h"
#include "viewer/remote_canvas.h"

using namespace morvask;
using test::near;
using test::solidJpeg;
using test::tile;

namespace {

// Written as 0xRRGGBB. JPEG is lossy, so decoded tiles are compared through near() and not for
// equality.
constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;

// A frame outside the limits is refused whole: drawFrame returns false and no canvas is made. 0
// and 8193 lie one step beyond the two ends of the accepted range, and 63 is one less than the 64
// pixel tile.
TEST(RemoteCanvas, SizeLimitsOfTheFrameHeader) {
    const Bytes jpeg = solidJpeg(64, 64, kRed);
    struct Case {
        const char* what;
        // In the order W, H, x, y, w, h: the remote screen, then the tile's place and size. In the
        // largest accepted case the tile ends at 8000 + 64 = 8064 and 8100 + 64 = 8164, both
        // within 8192.
        FrameHeader h;
        bool drawn;
    } cases[] = {
        {"W 0", {0, 100, 0, 0, 64, 64}, false},
        {"W 8193", {8193, 100, 0, 0, 64, 64}, false},
        {"H 0", {100, 0, 0, 0, 64, 64}, false},
        {"H 8193", {100, 8193, 0, 0, 64, 64}, false},
        {"W negative", {-1920, 100, 0, 0, 64, 64}, false},
        {"w > W", {63, 100, 0, 0, 64, 64}, false},
        {"h > H", {100, 63, 0, 0, 64, 64}, false},
        {"w 0", {100, 100, 0, 0, 0, 64}, false},
        {"h 0", {100, 100, 0, 0, 64, 0}, false},
        {"W = H = 8192", {8192, 8192, 8000, 8100, 64, 64}, true},
        {"tile equal to the screen", {64, 64, 0, 0, 64, 64}, true},
    };
    for (const auto& c : cases) {
        // A canvas for each case, so that a width of 0 proves the refused frame left nothing
        // behind.
        RemoteCanvas canvas;
        EXPECT_EQ(canvas.drawFrame(encodeFrame(c.h, jpeg)), c.drawn) << c.what;
        EXPECT_EQ(canvas.width(), c.drawn ? c.h.W : 0) << c.what;
    }
}

TEST(RemoteCanvas, PayloadsShorterThan26BytesAreIgnored) {
    RemoteCanvas canvas;
    const Bytes full = tile(64, 64, 0, 0, 64, 64, kRed);
    // Cuts a valid frame short, so the length is the only thing wrong with it. 24 bytes are the
    // bare header, 25 the header and one byte of image.
    for (std::size_t n : {0, 1, 24, 25}) EXPECT_FALSE(canvas.drawFrame({full.data(), n})) << n;
    // 26 bytes: a header and two bytes that are no JPEG.
    EXPECT_FALSE(canvas.drawFrame({full.data(), 26}));
    // One canvas took all the calls above, so this covers each of them.
    EXPECT_EQ(canvas.width(), 0);
}

TEST(RemoteCanvas, ATileLandsAtItsPlaceAndNowhereElse) {
    RemoteCanvas canvas;
    // Blue everywhere first: a white pixel outside the second tile's rectangle would then show.
    ASSERT_TRUE(canvas.drawFrame(tile(1920, 1080, 0, 0, 1920, 1080, kBlue)));
    ASSERT_TRUE(canvas.drawFrame(tile(1920, 1080, 100, 50, 64, 64, kWhite)));
    // The tile covers x 100 to 163 (100 + 64 - 1) and y 50 to 113, so 164 and 114 are the first
    // column and row past it.
    struct Probe {
        int x, y;
        std::uint32_t rgb;
    } probes[] = {
        {100, 50, kWhite}, {163, 113, kWhite}, {130, 80, kWhite},  // corners and middle of the tile
        {99, 50, kBlue},   {164, 50, kBlue},   {100, 49, kBlue},   {100, 114, kBlue},  // just outside
        {0, 0, kBlue},     {1919, 1079, kBlue},
    };
    for (const auto& p : probes)
        EXPECT_TRUE(near(canvas.pixel(p.x, p.y), p.rgb)) << p.x << "," << p.y << " " << std::hex << canvas.pixel(p.x, p.y);
}

TEST(RemoteCanvas, ANewRemoteSizeReplacesTheCanvas) {
    RemoteCanvas canvas;
    ASSERT_TRUE(canvas.drawFrame(tile(1920, 1080, 0, 0, 1920, 1080, kRed)));
    // Covers only the top left 64 × 64 of the new size. (500, 500) was red and lies inside both
    // sizes, so it would still be red if old pixels were carried over.
    ASSERT_TRUE(canvas.drawFrame(tile(1280, 720, 0, 0, 64, 64, kGreen)));
    EXPECT_EQ(canvas.width(), 1280);
    EXPECT_EQ(canvas.height(), 720);
    EXPECT_TRUE(near(canvas.pixel(10, 10), kGreen));
    // The old picture is gone: blank outside the new tile.
    EXPECT_EQ(canvas.pixel(500, 500) & 0xffffff, 0u);
}

// The header says 64 × 64, the JPEG claims 60000 × 60000 (or another size):
// ignored after reading the JPEG's header, before any canvas is made.
TEST(RemoteCanvas, AJpegOfAnotherSizeThanItsRectangleIsIgnored) {
    const Bytes good = solidJpeg(64, 64, kRed);
    // Sizes far too large, and sizes only one pixel off in width or height: the match must be
    // exact.
    for (auto [w, h] : {std::pair{60000, 60000}, {65535, 1}, {63, 64}, {64, 65}}) {
        RemoteCanvas canvas;
        const Bytes lying = test::withClaimedSize(good, w, h);
        if (w == 60000) {
            // Reads the size back from the patched header, so a patch that changed nothing is
            // reported as such and not as a wrongly drawn frame.
            ASSERT_EQ(jpegSize(lying.data(), lying.size())->width, 60000) << "the patch missed";
        }
        EXPECT_FALSE(canvas.drawFrame(encodeFrame({64, 64, 0, 0, 64, 64}, lying))) << w << "x" << h;
        EXPECT_EQ(canvas.width(), 0) << "a canvas was made for it";
    }
    // The same on an existing canvas leaves the picture as it was.
    RemoteCanvas canvas;
    // This canvas is kept to the end of the test: green must survive the refused frame, then red
    // must survive the next one.
    ASSERT_TRUE(canvas.drawFrame(tile(128, 128, 0, 0, 128, 128, kGreen)));
    EXPECT_FALSE(canvas.drawFrame(encodeFrame({128, 128, 0, 0, 64, 64}, test::withClaimedSize(good, 60000, 60000))));
    EXPECT_TRUE(near(canvas.pixel(10, 10), kGreen));
    // A later good tile still decodes (a failed header leaves no trace).
    EXPECT_TRUE(canvas.drawFrame(tile(128, 128, 0, 0, 64, 64, kRed)));
    EXPECT_TRUE(near(canvas.pixel(10, 10), kRed));
    // Not a JPEG at all.
    EXPECT_FALSE(canvas.drawFrame(encodeFrame({128, 128, 0, 0, 64, 64}, Bytes(100, 0x55))));
    // The 100 bytes are well over the 26 byte minimum, so it was their content that got them
    // refused.
    EXPECT_TRUE(near(canvas.pixel(10, 10), kRed));
}

// A tile partly inside is drawn where it overlaps; one with no overlap makes drawFrame return
// false. At 100 the tile would reach 164, so only columns and rows 100 to 127 show; at -32 only 0
// to 31 do.
TEST(RemoteCanvas, RectanglesOutsideTheCanvasAreClipped) {
    // Adding the tile's 64 to kMax does not fit in 32 bits, so the clipping has to cope with such
    // a position.
    constexpr int kMax = std::numeric_limits<std::int32_t>::max(), kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        const char* what;
        int x, y;
        bool drawn;
        int insideX, insideY;  // a pixel that must be white afterwards (when drawn)
    } cases[] = {
        {"hanging over the right and bottom edges", 100, 100, true, 127, 127},
        {"hanging over the left and top edges", -32, -32, true, 0, 0},
        {"wholly right of the canvas", 128, 0, false, 0, 0},
        {"wholly below", 0, 128, false, 0, 0},
        {"wholly left", -64, 0, false, 0, 0},
        {"far outside", kMax, kMax, false, 0, 0},
        {"far outside, negative", kMin, kMin, false, 0, 0},
    };
    for (const auto& c : cases) {
        RemoteCanvas canvas;
        // Has the same remote size as the tile under test, so the second frame draws on this
        // canvas and does not replace it.
        ASSERT_TRUE(canvas.drawFrame(tile(128, 128, 0, 0, 128, 128, kBlue)));
        EXPECT_EQ(canvas.drawFrame(tile(128, 128, c.x, c.y, 64, 64, kWhite)), c.drawn) << c.what;
        if (c.drawn) {
            EXPECT_TRUE(near(canvas.pixel(c.insideX, c.insideY), kWhite)) << c.what;
        }
        // (64, 65) lies outside both visible parts, 0 to 31 and 100 to 127, so it stays blue in
        // all the cases.
        EXPECT_TRUE(near(canvas.pixel(64, 64 + 1), kBlue)) << c.what << ": drawn outside its rectangle";
    }
}

TEST(RemoteCanvas, TakeChangesCopiesWhatWasDrawnSinceTheLastCopy) {
    RemoteCanvas canvas;
    // Reused for each copy. takeChanges returns false when there is no canvas or nothing was drawn
    // since the last copy.
    RemoteCanvas::Picture pic;
    EXPECT_FALSE(canvas.takeChanges(pic)) << "no canvas yet";
    ASSERT_TRUE(canvas.drawFrame(tile(256, 128, 0, 0, 256, 128, kBlue)));
    ASSERT_TRUE(canvas.takeChanges(pic));
    EXPECT_EQ(pic.width, 256);
    EXPECT_EQ(pic.height, 128);
    EXPECT_FALSE(canvas.takeChanges(pic)) << "nothing new";
    // Two tiles, one copy that shows both.
    ASSERT_TRUE(canvas.drawFrame(tile(256, 128, 0, 0, 64, 64, kWhite)));
    ASSERT_TRUE(canvas.drawFrame(tile(256, 128, 192, 64, 64, 64, kRed)));
    ASSERT_TRUE(canvas.takeChanges(pic));
    // Rows follow each other without padding, 4 bytes a pixel: (200, 100) starts at byte (100 *
    // 256 + 200) * 4 = 103200. memcpy reads the value without relying on the buffer's alignment.
    auto at = [&](int x, int y) {
        std::uint32_t v;
        std::memcpy(&v, pic.pixels.data() + (std::size_t(y) * 256 + std::size_t(x)) * 4, 4);
        return v;
    };
    EXPECT_TRUE(near(at(10, 10), kWhite));
    EXPECT_TRUE(near(at(200, 100), kRed));
    // Neither new tile touches this pixel, so the blue of the first frame must still be in the
    // picture.
    EXPECT_TRUE(near(at(128, 32), kBlue));
}

}  // namespace
