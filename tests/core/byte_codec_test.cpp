#include <gtest/gtest.h>

#include "core/byte_codec.h"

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

TEST(ByteReader, FiveContinuedLengthBytesAreRefused) {
    ByteReader r(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0, 'x'});
    EXPECT_EQ(r.string(), std::nullopt);
    EXPECT_EQ(r.position(), 5);
}

TEST(ByteReader, HugeLengthIsAbsentNotAnAllocation) {
    ByteReader r(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'x'});
    EXPECT_EQ(r.string(), std::nullopt);
}

TEST(ByteReader, InvalidUtf8BecomesReplacementCharacters) {
    ByteReader r(Bytes{4, 'a', 0xFF, 0xC3, 'b'});
    EXPECT_EQ(r.string(), "a\xEF\xBF\xBD\xEF\xBF\xBD"
                          "b");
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
