// JPEG coding of BGRX pictures: in place on a larger picture, both ways, and
// readable by an independent decoder (djpeg).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/jpeg.h"

using namespace morvask;

namespace {

// A BGRX picture with smooth gradients and a few sharp blocks, like a desktop.
struct Picture {
    int w, h;
    std::size_t pitch;
    std::vector<std::uint8_t> px;

    // Padding makes rows longer than the width: 1000 pixels with 13 of padding give a pitch of
    // 4052 bytes. The loops overwrite every byte of the picture itself, so 0xEE is left in the
    // padding alone.
    Picture(int w_, int h_, int padPixels = 0) : w(w_), h(h_), pitch(std::size_t(w_ + padPixels) * 4) {
        px.assign(pitch * h, 0xEE);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = at(x, y);
                p[0] = std::uint8_t(x * 255 / w);
                p[1] = std::uint8_t(y * 255 / h);
                p[2] = std::uint8_t(((x / 40 + y / 40) % 2) ? 200 : 60);
                p[3] = 0;
            }
    }
    std::uint8_t* at(int x, int y) { return px.data() + std::size_t(y) * pitch + std::size_t(x) * 4; }
    // The view points into px and keeps the full picture's pitch, which is how a rectangle is
    // coded in place; the picture must outlive it.
    BgrxView view(int x, int y, int vw, int vh) { return {at(x, y), vw, vh, pitch}; }
    BgrxView view() { return view(0, 0, w, h); }
};

// Mean absolute difference over the B, G, R bytes of two rectangles.
double meanDiff(const std::uint8_t* a, std::size_t pa, const std::uint8_t* b, std::size_t pb, int w, int h) {
    // Each side has its own pitch, so a rectangle on a wide canvas can be compared with a tightly
    // packed one. The fourth byte is left out, as JPEG does not carry it. w and h must not be
    // zero.
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a[y * pa + x * 4 + c]) - int(b[y * pb + x * 4 + c]));
    return sum / (double(w) * h * 3);
}

}  // namespace

TEST(Jpeg, WholePictureRoundTrip) {
    Picture pic(1440, 900);
    auto jpg = jpegData(pic.view(), 55);
    ASSERT_TRUE(jpg);
    // Without this, the marker checks at both ends could read outside a short buffer. A JPEG
    // starts with FF D8 and ends with FF D9.
    ASSERT_GE(jpg->size(), 4u);
    EXPECT_EQ((*jpg)[0], 0xFF);
    EXPECT_EQ((*jpg)[1], 0xD8);
    EXPECT_EQ((*jpg)[jpg->size() - 2], 0xFF);
    EXPECT_EQ((*jpg)[jpg->size() - 1], 0xD9);
    auto size = jpegSize(jpg->data(), jpg->size());
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1440);
    EXPECT_EQ(size->height, 900);

    std::vector<std::uint8_t> out(std::size_t(1440) * 900 * 4);
    ASSERT_TRUE(jpegDecode(jpg->data(), jpg->size(), out.data(), 1440, 900, 1440 * 4));
    EXPECT_LT(meanDiff(out.data(), 1440 * 4, pic.px.data(), pic.pitch, 1440, 900), 6.0);
}

TEST(Jpeg, HigherQualityMeansMoreBytesAndLessError) {
    Picture pic(640, 480);
    auto lo = jpegData(pic.view(), 10), hi = jpegData(pic.view(), 95);
    ASSERT_TRUE(lo && hi);
    EXPECT_GT(hi->size(), lo->size());
    std::vector<std::uint8_t> a(640 * 480 * 4), b(640 * 480 * 4);
    ASSERT_TRUE(jpegDecode(lo->data(), lo->size(), a.data(), 640, 480, 640 * 4));
    ASSERT_TRUE(jpegDecode(hi->data(), hi->size(), b.data(), 640, 480, 640 * 4));
    EXPECT_LT(meanDiff(b.data(), 640 * 4, pic.px.data(), pic.pitch, 640, 480),
              meanDiff(a.data(), 640 * 4, pic.px.data(), pic.pitch, 640, 480));
}

TEST(Jpeg, RectangleInPlaceEqualsACopiedOutRectangle) {
    Picture big(1000, 700, 13);  // rows padded beyond the width
    // Neither side is a multiple of 8 (321 = 40 * 8 + 1, 199 = 24 * 8 + 7), so the blocks at the
    // right and bottom edges are only partly filled.
    const int x = 123, y = 77, w = 321, h = 199;
    Picture cut(w, h);
    for (int r = 0; r < h; ++r) std::memcpy(cut.at(0, r), big.at(x, y + r), std::size_t(w) * 4);
    for (int q : {10, 55, 95}) {
        auto inPlace = jpegData(big.view(x, y, w, h), q);
        auto copied = jpegData(cut.view(), q);
        ASSERT_TRUE(inPlace && copied);
        // The bytes match only if those edge blocks are filled without looking at the neighbouring
        // pixels, which the big picture has and the cut one lacks.
        EXPECT_EQ(*inPlace, *copied) << "quality " << q;
    }
}

TEST(Jpeg, DecodesIntoItsPlaceOnACanvas) {
    Picture src(200, 120);
    auto jpg = jpegData(src.view(), 90);
    ASSERT_TRUE(jpg);
    const int cw = 500, ch = 400, cx = 250, cy = 190;
    const std::size_t pitch = std::size_t(cw) * 4 + 16;
    std::vector<std::uint8_t> canvas(pitch * ch, 0x5A);
    std::uint8_t* dst = canvas.data() + std::size_t(cy) * pitch + std::size_t(cx) * 4;
    ASSERT_TRUE(jpegDecode(jpg->data(), jpg->size(), dst, 200, 120, pitch));
    EXPECT_LT(meanDiff(dst, pitch, src.px.data(), src.pitch, 200, 120), 4.0);
    // Nothing outside the rectangle was touched.
    for (int y = 0; y < ch; ++y)
        for (std::size_t b = 0; b < pitch; ++b) {
            // In each of the rows 190 to 309 the picture takes bytes 1000 to 1799 of 2016; the 16
            // bytes at the end of every row count as outside too.
            const bool inside = y >= cy && y < cy + 120 && b >= std::size_t(cx) * 4 && b < std::size_t(cx + 200) * 4;
            if (!inside && canvas[y * pitch + b] != 0x5A) {
                ADD_FAILURE() << "byte " << b << " of row " << y << " changed";
                return;
            }
        }
}

TEST(Jpeg, RefusesWhatItCannotDo) {
    Picture src(64, 64);
    auto jpg = jpegData(src.view(), 55);
    ASSERT_TRUE(jpg);
    // Four times what a 64x64 picture needs, so a decode that should have been refused still has
    // room.
    std::vector<std::uint8_t> out(64 * 64 * 4 * 4);
    EXPECT_FALSE(jpegDecode(jpg->data(), jpg->size(), out.data(), 32, 64, 64 * 4)) << "wrong width";
    EXPECT_FALSE(jpegDecode(jpg->data(), jpg->size(), out.data(), 64, 63, 64 * 4)) << "wrong height";
    EXPECT_FALSE(jpegDecode(jpg->data(), jpg->size(), out.data(), 64, 64, 63 * 4)) << "pitch too small";
    const std::vector<std::uint8_t> junk = {0xFF, 0xD8, 0x00, 0x01, 0x02, 0x03};
    EXPECT_FALSE(jpegSize(junk.data(), junk.size()));
    EXPECT_FALSE(jpegDecode(junk.data(), junk.size(), out.data(), 64, 64, 64 * 4));
    EXPECT_FALSE(jpegData(src.view(0, 0, 0, 64), 55)) << "empty picture";
    EXPECT_FALSE(jpegData(BgrxView{nullptr, 64, 64, 256}, 55));
}

TEST(Jpeg, DjpegDecodesItToTheSamePicture) {
    Picture pic(333, 211);
    auto jpg = jpegData(pic.view(), 55);
    ASSERT_TRUE(jpg);
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char dir[] = "/tmp/morvask-jpeg.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/f.jpg", out = std::string(dir) + "/f.ppm";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before djpeg reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpg->data()), jpg->size());
    const std::string cmd = "djpeg -pnm -outfile '" + out + "' '" + in + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    f >> magic >> w >> h >> maxv;
    // Exactly one whitespace byte separates the header from the pixels and >> leaves it unread;
    // left in place, it would shift every colour by one byte.
    f.get();
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    f.read(reinterpret_cast<char*>(rgb.data()), rgb.size());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    EXPECT_EQ(magic, "P6");
    ASSERT_EQ(w, 333);
    ASSERT_EQ(h, 211);
    EXPECT_EQ(maxv, 255);
    // PPM is R, G, B; the picture is B, G, R, X.
    std::vector<std::uint8_t> bgrx(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        bgrx[i * 4] = rgb[i * 3 + 2];
        bgrx[i * 4 + 1] = rgb[i * 3 + 1];
        bgrx[i * 4 + 2] = rgb[i * 3];
    }
    EXPECT_LT(meanDiff(bgrx.data(), std::size_t(w) * 4, pic.px.data(), pic.pitch, w, h), 6.0);
}

// A JPEG beyond libjpeg's size limit fails while its header is read; the
// thread's decoder must still work for the next picture.
TEST(Jpeg, AFailedHeaderDoesNotBreakTheNextDecode) {
    std::vector<std::uint8_t> px(64 * 64 * 4, 0x80);
    const auto good = jpegData(BgrxView{px.data(), 64, 64, 64 * 4}, 90);
    ASSERT_TRUE(good);
    Bytes huge = *good;
    // The search starts behind the FF D8 and looks for the baseline frame header FF C0: after the
    // marker come two bytes of length, one of precision, two of height, then the width at i + 7
    // and i + 8. The bound keeps both inside the data.
    for (std::size_t i = 2; i + 9 < huge.size(); ++i) {
        if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
            huge[i + 7] = huge[i + 8] = 0xff;  // width 65535
            break;
        }
    }
    std::vector<std::uint8_t> out(64 * 64 * 4);
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(jpegSize(huge.data(), huge.size()));
        // The size passed matches the altered header, so the refusal comes from the size limit and
        // not from a mismatch. out holds only 64x64 pixels, so it must come before any row is
        // written.
        EXPECT_FALSE(jpegDecode(huge.data(), huge.size(), out.data(), 65535, 64, 65535 * 4));
        ASSERT_TRUE(jpegSize(good->data(), good->size())) << round;
        EXPECT_TRUE(jpegDecode(good->data(), good->size(), out.data(), 64, 64, 64 * 4)) << round;
    }
}
