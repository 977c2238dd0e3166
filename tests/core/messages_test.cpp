// The message layouts: the recorded protocol vectors, what the other side's
// bytes decode to, and payloads that run short.
#include <gtest/gtest.h>

#include <limits>

#include "core/byte_codec.h"
#include "core/messages.h"
#include "tests/support/hex.h"

using namespace morvask;
using test::hex;
using test::unhex;

namespace {

// The recorded payloads of tests/data/protocol.json.
TEST(MessageLayouts, MatchTheRecordedVectors) {
    // A length byte 09, the nine bytes of the name, then the size as eight little-endian bytes:
    // 150000 = 0x249f0 gives f0 49 02 and five zeros.
    EXPECT_EQ(hex(encodeFileBegin({"rapor.pdf", 150000})), "097261706f722e706466f049020000000000");
    // One byte 00, then 1920 = 0x780 and 1080 = 0x438 in four bytes each, then the text with its
    // length byte.
    EXPECT_EQ(hex(encodeResAck({0, 1920, 1080, "x"})), "0080070000380400000178");
    // Six numbers of four bytes make the 24-byte header; the empty image adds nothing.
    EXPECT_EQ(hex(encodeFrame({1920, 1080, 64, 64, 64, 64}, {})), "800700003804000040000000400000004000000040000000");
}

TEST(MessageLayouts, FixedLayoutsByteForByte) {
    struct Case {
        const char* what;
        Bytes encoded;
        const char* hex;
    };
    // A mouse message takes 14 bytes: two single bytes and three signed 32-bit numbers, low byte
    // first. So -120, which is 0xffffff88, becomes 88 ffffff, and key 186 becomes ba 000000.
    const Case cases[] = {
        {"mouse press right at (-1, 2) ", encodeMouse({1, 1, -1, 2, 0}), "0101ffffffff0200000000000000"},
        {"wheel -120", encodeMouse({3, 0, 5, 6, -120}), "03000500000006000000" "88ffffff"},
        {"key down 186", encodeKey({true, 186}), "01ba000000"},
        {"key up 17", encodeKey({false, 17}), "0011000000"},
        {"quality 55", encodeQuality(55), "37"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.encoded), c.hex) << c.what;
}

TEST(MessageLayouts, RoundTrips) {
    // The ends of the 32-bit range show that neither sign nor high bytes are lost.
    const MouseMsg m{3, 2, std::numeric_limits<std::int32_t>::min(), 1079, std::numeric_limits<std::int32_t>::max()};
    EXPECT_EQ(decodeMouse(encodeMouse(m)), m);
    EXPECT_EQ(decodeKey(encodeKey({true, 222})), (KeyMsg{true, 222}));
    EXPECT_EQ(decodeQuality(encodeQuality(92)), 92);
    const ResAckMsg r{0, 1366, 768, "çözünürlük"};
    EXPECT_EQ(decodeResAck(encodeResAck(r)), r);
    EXPECT_EQ(decodeFileBegin(encodeFileBegin({"ğüş.txt", -1})), (FileBeginMsg{"ğüş.txt", -1}));
    // The third size needs more than 32 bits, and an empty name is allowed. The limit passed below
    // equals the count, 3, so it is inclusive.
    const ClipFilesBeginMsg c{{{"a", 1}, {"", 0}, {"b", 1LL << 40}}};
    EXPECT_EQ(decodeClipFilesBegin(encodeClipFilesBegin(c), 3), c);

    const Bytes jpeg{0xff, 0xd8, 0xff, 0xd9};
    const Bytes payload = encodeFrame({8192, 8192, -5, 7, 64, 1}, jpeg);
    const auto f = decodeFrame(payload);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header, (FrameHeader{8192, 8192, -5, 7, 64, 1}));
    EXPECT_EQ(Bytes(f->jpeg.begin(), f->jpeg.end()), jpeg);
    // The image is a view into the payload, not a copy, so the payload must outlive the decoded
    // frame.
    EXPECT_EQ(f->jpeg.data(), payload.data() + kFrameHeaderSize);
}

// A non-zero down byte other than 1 is down; extra bytes are not read.
TEST(MessageLayouts, ReadAsFarAsTheLayoutGoes) {
    // The down byte is 07, the key is 0x41 = 65, and the trailing ffff is left over.
    EXPECT_EQ(decodeKey(unhex("0741000000ffff")), (KeyMsg{true, 65}));
    EXPECT_EQ(decodeMouse(unhex("0000010000000200000000000000" "ee")), (MouseMsg{0, 0, 1, 2, 0}));
    EXPECT_EQ(decodeQuality(unhex("1e00")), 30);
}

TEST(MessageLayouts, ShortPayloadsAreRefused) {
    const Bytes mouse = encodeMouse({1, 0, 1, 2, 3});
    const Bytes key = encodeKey({true, 65});
    const Bytes frame = encodeFrame({1, 1, 0, 0, 1, 1}, {});
    const Bytes res = encodeResAck({0, 1, 2, "abc"});
    const Bytes file = encodeFileBegin({"abc", 3});
    const Bytes clip = encodeClipFilesBegin({{{"a", 1}, {"b", 2}}});
    // These loops try each length below the full one, so the cut falls inside numbers and names as
    // well as between fields.
    for (std::size_t n = 0; n < mouse.size(); ++n) EXPECT_FALSE(decodeMouse({mouse.data(), n})) << n;
    for (std::size_t n = 0; n < key.size(); ++n) EXPECT_FALSE(decodeKey({key.data(), n})) << n;
    for (std::size_t n = 0; n < frame.size(); ++n) EXPECT_FALSE(decodeFrame({frame.data(), n})) << n;
    for (std::size_t n = 0; n < res.size(); ++n) EXPECT_FALSE(decodeResAck({res.data(), n})) << n;
    for (std::size_t n = 0; n < file.size(); ++n) EXPECT_FALSE(decodeFileBegin({file.data(), n})) << n;
    // The limit of 200 is far above the two entries, so a refusal at full count comes from the
    // missing bytes.
    for (std::size_t n = 0; n < clip.size(); ++n) EXPECT_FALSE(decodeClipFilesBegin({clip.data(), n}, 200)) << n;
    EXPECT_FALSE(decodeQuality({}));
}

TEST(MessageLayouts, ClipFileCountOutsideTheLimitIsRefusedBeforeReading) {
    // The limit is 200, so 201 is the first count too many. One whole entry follows the count, so
    // 0 and -1 are not refused for lack of data.
    for (std::int32_t count : {0, -1, 201, std::numeric_limits<std::int32_t>::max()}) {
        const Bytes p = ByteWriter().i32(count).string("a").i64(1).data;
        EXPECT_FALSE(decodeClipFilesBegin(p, 200)) << count;
    }
    // A count equal to the limit is still accepted.
    EXPECT_TRUE(decodeClipFilesBegin(ByteWriter().i32(1).string("a").i64(1).data, 1));
}

}  // namespace
