/*
 * Pins down the byte format shared by ByteWriter, which appends values to its data through chained
 * calls, and ByteReader, which walks a buffer with a moving position. Many expected bytes are
 * spelled out, so an error made alike in both would still show. Other tests give the reader short
 * or malformed input and check what comes back and where the position stops. visibleText and
 * readI32 are covered as free functions.
 */
#include <gtest/gtest.h>

#include "core/byte_codec.h"
#include "core/utf8.h"

using namespace morvask;

namespace {
Bytes letters(std::size_t n) { return Bytes(n, 'a'); }
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}  // namespace

struct StringLengthCase {
    std::size_t letters;
    Bytes prefix;
};

class StringLength : public testing::TestWithParam<StringLengthCase> {};

TEST_P(StringLength, PrefixIsSevenBitGroupsLowFirst) {
    const auto& c = GetParam();
    const std::string text(c.letters, 'a');
    ByteWriter w;
    w.string(text);
    EXPECT_EQ(w.data, concat(c.prefix, letters(c.letters)));
    ByteReader r(w.data);
    EXPECT_EQ(r.string(), text);
    EXPECT_EQ(r.remaining(), 0u);
}

// 300 is 0b10 0101100: the low seven bits, 44, go first with the high bit set, giving 172, then 2.
// 127 is the largest one-byte length, and 16384 needs two empty groups before its 1.
INSTANTIATE_TEST_SUITE_P(Lengths, StringLength,
                         testing::Values(StringLengthCase{0, {0}}, StringLengthCase{127, {127}},
                                         StringLengthCase{128, {128, 1}}, StringLengthCase{300, {172, 2}},
                                         StringLengthCase{16384, {128, 128, 1}}),
                         [](const auto& info) { return "letters" + std::to_string(info.param.letters); });

TEST(ByteWriter, LengthCountsUtf8BytesNotCharacters) {
    ByteWriter w;
    w.string("ş");
    EXPECT_EQ(w.data, (Bytes{2, 0xC5, 0x9F}));
}

TEST(ByteWriter, IntegersAreLittleEndianTwosComplement) {
    EXPECT_EQ(ByteWriter().i32(1).data, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(ByteWriter().i32(-1).data, (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(ByteWriter().i32(0x12345678).data, (Bytes{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(ByteWriter().i64(1).data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ByteWriter().i64(-2).data, (Bytes{254, 255, 255, 255, 255, 255, 255, 255}));
    EXPECT_EQ(ByteWriter(Bytes{9}).u8(7).bytes(Bytes{1, 2}).data, (Bytes{9, 7, 1, 2}));
}

// The bytes carry no type tags, so reads must follow the order of the writes.
TEST(ByteReader, RoundTripsEveryKind) {
    ByteWriter w;
    w.u8(200).i32(INT32_MIN).i64(INT64_MIN).string("Merhaba dünya").bytes(Bytes{1, 2, 3});
    ByteReader r(w.data);
    EXPECT_EQ(r.u8(), 200);
    EXPECT_EQ(r.i32(), INT32_MIN);
    EXPECT_EQ(r.i64(), INT64_MIN);
    EXPECT_EQ(r.string(), "Merhaba dünya");
    EXPECT_EQ(r.rest(), (Bytes{1, 2, 3}));
    EXPECT_EQ(r.u8(), std::nullopt);
}

TEST(ByteReader, ShortIntegerIsAbsentAndLeavesPosition) {
    ByteReader r(Bytes{1, 2, 3});
    EXPECT_EQ(r.i32(), std::nullopt);
    EXPECT_EQ(r.position(), 0);
    EXPECT_EQ(r.i64(), std::nullopt);
    EXPECT_EQ(r.position(), 0);
    EXPECT_EQ(r.u8(), 1);
}

// Unlike a short integer, a short string does not rewind: the length byte stays consumed.
TEST(ByteReader, StringTooShortStopsAfterLength) {
    ByteReader r(Bytes{5, 'a', 'b', 'c'});
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_EQ(r.position(), 1);
}

TEST(ByteReader, StringLengthRunningOffTheEndMovesToEnd) {
    ByteReader r(Bytes{0x80, 0x80});
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_EQ(r.position(), 2);
}

// Five groups already give 35 bits. Reading stops after the fifth byte, so the 0 that would end
// the number is left unread at position 5.
TEST(ByteReader, FiveContinuedLengthBytesAreRefused) {
    ByteReader r(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0, 'x'});
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_EQ(r.position(), 5);
}

// The length bytes decode to 0xFFFFFFFF while a single byte follows.
TEST(ByteReader, HugeLengthIsAbsentNotAnAllocation) {
    ByteReader r(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'x'});
    EXPECT_EQ(r.string(), std::nullopt);
}

TEST(ByteReader, InvalidUtf8BecomesReplacementCharacters) {
    ByteReader r(Bytes{4, 'a', 0xFF, 0xC3, 'b'});
    // 0xFF and the 0xC3 without a continuation byte become one U+FFFD each. The literal is split
    // because \xBD followed by b would read as a longer hex escape.
    EXPECT_EQ(r.string(), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                          "b");
}

// Text a peer chose, before it is shown or logged: every control character
// is replaced, everything else is kept.
TEST(VisibleText, ControlCharactersAreReplaced) {
    const std::string r = "\xEF\xBF\xBD";
    // The NUL row passes its length, 6, since construction from a plain literal would stop at the
    // NUL. The last row sits just outside replaced ranges: U+200D before U+200E, U+00A0 after the
    // C1 block, U+2065 before U+2066.
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"plain Turkish", "Çalışma ğüşiöı.txt", "Çalışma ğüşiöı.txt"},
        {"carriage return and line feed", "a\rb\nc", "a" + r + "b" + r + "c"},
        {"escape sequence", "\x1b[31mkırmızı", r + "[31mkırmızı"},
        {"NUL, tab and DEL", std::string("a\0b\tc\x7f", 6), "a" + r + "b" + r + "c" + r},
        {"C1 controls", "a\u0085b\u009bc", "a" + r + "b" + r + "c"},
        {"right-to-left override", "rapor\u202Etxt.exe", "rapor" + r + "txt.exe"},
        {"other bidirectional controls", "\u200E\u200F\u202A\u2066\u2069\u061C", r + r + r + r + r + r},
        {"line and paragraph separators", "a\u2028b\u2029", "a" + r + "b" + r},
        {"invalid UTF-8", "a\xFF", "a" + r},
        {"neighbours that stay", "\u200D\u2030\u00A0\u2065", "\u200D\u2030\u00A0\u2065"},
    };
    for (const auto& c : cases) EXPECT_EQ(visibleText(c.in), c.out) << c.what;
    // Replacement is per character, not per byte: U+202E takes three bytes in UTF-8 but gives one
    // underscore.
    EXPECT_EQ(visibleText("a\rb\u202E", "_"), "a_b_");
}

TEST(ByteReader, EmptyInputGivesAbsentForEverything) {
    ByteReader r(Bytes{});
    EXPECT_EQ(r.u8(), std::nullopt);
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_TRUE(r.rest().empty());
}

TEST(ReadI32, ReadsAtOffset) {
    const Bytes b{9, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(readI32(b, 1), -2);
}
