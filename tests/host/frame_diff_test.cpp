// Change detection and the per-pass encodings, without sockets or a screen.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byte_codec.h"
#include "host/frame_diff.h"

using namespace morvask;

namespace {

// Checks how two pictures are compared in 64-pixel tiles and how the result travels to a viewer.
// Small synthetic pictures go through diffTiles, which gives one rectangle around every changed
// tile, cut off at the screen's edge. Then frameRect chooses between that rectangle and the whole
// screen, framePayload puts the geometry in front of the JPEG, and FrameCache keeps finished
// payloads by rectangle and quality.
struct Pic {
    int w, h;
    std::vector<std::uint8_t> px;
    Pic(int w_, int h_, std::uint8_t fill = 0) : w(w_), h(h_), px(std::size_t(w_) * h_ * 4, fill) {}
    std::size_t pitch() const { return std::size_t(w) * 4; }
    BgrxView view() const { return {px.data(), w, h, pitch()}; }
    // The default value differs from both fills used for diffing, 0 and 0x10, so a set pixel
    // really counts as changed.
    void set(int x, int y, std::uint8_t v = 0xAB, int byte = 0) { px[std::size_t(y) * pitch() + x * 4 + byte] = v; }
};

// The changed rectangle after the given pixels changed on a w × h screen
// whose previous copy was the same picture.
PixelRect after(int w, int h, std::initializer_list<std::pair<int, int>> pixels) {
    Pic cur(w, h, 0x10), prev(w, h, 0x10);
    for (auto [x, y] : pixels) cur.set(x, y);
    return diffTiles(cur.view(), prev.view(), nullptr);
}

}  // namespace

TEST(DiffTiles, ChangedTilesAndTheirBoundingRectangle) {
    struct Case {
        const char* what;
        int w, h;
        std::initializer_list<std::pair<int, int>> pixels;
        // Tile-aligned, except where the screen ends first. Changes at (100, 70) and (700, 500)
        // lie in the tiles starting at (64, 64) and (640, 448), so the rectangle ends at (704,
        // 512) and measures 640 by 448.
        PixelRect want;
    } cases[] = {
        {"one pixel at (100, 70)", 1440, 900, {{100, 70}}, {64, 64, 64, 64}},
        {"last, partial tile column", 1440, 900, {{1430, 10}}, {1408, 0, 32, 64}},
        {"last, partial tile row", 1366, 768 + 4, {{5, 770}}, {0, 768, 64, 4}},
        {"partial corner tile of an odd screen", 1366, 768, {{1365, 767}}, {1344, 704, 22, 64}},
        {"two far changes", 1440, 900, {{0, 0}, {1439, 899}}, {0, 0, 1440, 900}},
        {"two changes inside", 1920, 1080, {{100, 70}, {700, 500}}, {64, 64, 640, 448}},
        {"last row of a tile", 1920, 1080, {{130, 127}}, {128, 64, 64, 64}},
        {"first pixel of a tile", 1920, 1080, {{128, 128}}, {128, 128, 64, 64}},
        {"nothing", 1920, 1080, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(after(c.w, c.h, c.pixels), c.want) << c.what;
}

TEST(DiffTiles, TheIgnoredFourthByteStillCounts) {
    // The comparison is over whole pixels, as the previous copy is.
    Pic cur(256, 256), prev(256, 256);
    cur.set(70, 10, 0xFF, 3);
    EXPECT_EQ(diffTiles(cur.view(), prev.view(), nullptr), (PixelRect{64, 0, 64, 64}));
}

TEST(DiffTiles, OnlyTheGivenAreasAreCompared) {
    Pic cur(1920, 1080), prev(1920, 1080);
    cur.set(100, 70);
    cur.set(1000, 900);
    // This area spans x 90 to 109 and y 60 to 79, so it touches two tiles of one column. Only the
    // lower one holds a change, at (100, 70); the change at (1000, 900) is in no selected tile.
    const std::vector<PixelRect> areas = {{90, 60, 20, 20}};
    EXPECT_EQ(diffTiles(cur.view(), prev.view(), &areas), (PixelRect{64, 64, 64, 64}));
    // Null means the whole picture: the far tile ends at (1024, 960), which gives 960 by 896 from
    // (64, 64).
    EXPECT_EQ(diffTiles(cur.view(), prev.view(), nullptr), (PixelRect{64, 64, 960, 896}));
    // An area reaching over a tile edge selects both tiles.
    Pic a(256, 128), b(256, 128);
    a.set(63, 5);
    a.set(64, 5);
    const std::vector<PixelRect> across = {{60, 0, 8, 8}};
    EXPECT_EQ(diffTiles(a.view(), b.view(), &across), (PixelRect{0, 0, 128, 64}));
    // An empty list is not the same as null: it selects no tile, so the changes in the picture go
    // unreported.
    const std::vector<PixelRect> none;
    EXPECT_TRUE(diffTiles(a.view(), b.view(), &none).empty());
    // The first area ends at -10 and the second starts beyond the width of 256, so neither may
    // select a tile or read outside the picture.
    const std::vector<PixelRect> outside = {{-50, -50, 40, 40}, {300, 0, 10, 10}};
    EXPECT_TRUE(diffTiles(a.view(), b.view(), &outside).empty());
}

TEST(DiffTiles, PicturesWithTheirOwnPitch) {
    Pic cur(200, 100);
    // Rows here are 864 bytes apart against 800 in the other picture, so each side must advance by
    // its own pitch.
    std::vector<std::uint8_t> prev(std::size_t(200 * 4 + 64) * 100, 0);
    const BgrxView pv{prev.data(), 200, 100, 200 * 4 + 64};
    cur.set(150, 99);
    cur.set(199, 0);  // the narrow last column (192..199)
    EXPECT_EQ(diffTiles(cur.view(), pv, nullptr), (PixelRect{128, 0, 72, 100}));
    // Bytes beyond the width in the padding never count.
    std::vector<std::uint8_t> same(prev.size(), 0);
    for (int y = 0; y < 100; ++y) same[std::size_t(y) * (200 * 4 + 64) + 200 * 4 + 3] = 0x77;
    Pic zero(200, 100);
    EXPECT_TRUE(diffTiles(zero.view(), BgrxView{same.data(), 200, 100, 200 * 4 + 64}, nullptr).empty());
}

TEST(FrameRect, WhichRectangleAViewerGets) {
    const PixelRect changed{64, 64, 64, 64}, whole{0, 0, 1440, 900};
    EXPECT_EQ(frameRect(false, changed, 1440, 900), changed);
    EXPECT_EQ(frameRect(true, changed, 1440, 900), whole);
    // An empty rectangle also gives the whole screen, so a viewer that is sent a frame never gets
    // one without area.
    EXPECT_EQ(frameRect(false, PixelRect{}, 1440, 900), whole);
    EXPECT_EQ(frameRect(true, PixelRect{}, 1440, 900), whole);
}

TEST(FramePayload, HeaderThenJpeg) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    const Bytes p = framePayload(1440, 900, {1408, 64, 32, 64}, jpeg);
    // Six 32-bit numbers take 24 bytes: screen width and height, then x, y, width and height of
    // the rectangle. The four JPEG bytes follow.
    ASSERT_EQ(p.size(), 28u);
    EXPECT_EQ(readI32(p, 0), 1440);
    EXPECT_EQ(readI32(p, 4), 900);
    EXPECT_EQ(readI32(p, 8), 1408);
    EXPECT_EQ(readI32(p, 12), 64);
    EXPECT_EQ(readI32(p, 16), 32);
    EXPECT_EQ(readI32(p, 20), 64);
    EXPECT_EQ(Bytes(p.begin() + 24, p.end()), jpeg);
    // 1440 is 0x05A0, so the low byte 0xA0 comes first.
    EXPECT_EQ(p[0], 0xA0);  // little-endian
    EXPECT_EQ(p[1], 0x05);
}

TEST(FrameCache, OneEncodingPerRectangleAndQuality) {
    Pic pic(640, 480, 0x40);
    // Varying one byte in every 13th pixel keeps the picture from being flat, which gives the
    // encoder some detail to work on.
    for (int i = 0; i < 640 * 480; i += 13) pic.px[i * 4 + 1] = std::uint8_t(i);
    FrameCache cache;
    const PixelRect r{64, 64, 128, 64};
    auto a = cache.get(pic.view(), r, 55);
    auto b = cache.get(pic.view(), r, 55);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b) << "equal qualities share the bytes";
    // The count stays at 1 because the second request was answered without encoding again.
    EXPECT_EQ(cache.encodings(), 1);
    auto c = cache.get(pic.view(), r, 80);
    ASSERT_TRUE(c);
    EXPECT_NE(*a, *c);
    EXPECT_EQ(cache.encodings(), 2);
    auto whole = cache.get(pic.view(), {0, 0, 640, 480}, 55);
    ASSERT_TRUE(whole);
    EXPECT_EQ(cache.encodings(), 3);
    // The cached bytes are complete payloads, header included: offset 16 holds the rectangle's
    // width and offset 8 its x.
    EXPECT_EQ(readI32(*whole, 16), 640);
    EXPECT_EQ(readI32(*a, 8), 64);
    EXPECT_EQ(FrameCache::key({0, 0, 1440, 900}, 55), "0,0,1440,900,55");
    // 600 + 64 is 664, past the width of 640.
    EXPECT_FALSE(cache.get(pic.view(), {600, 0, 64, 64}, 55)) << "outside the picture";
}
