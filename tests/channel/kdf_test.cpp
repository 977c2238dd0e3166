// HKDF-SHA-256 against the test cases of RFC 5869 (A.1 to A.3).
#include <gtest/gtest.h>

#include "channel/hkdf.h"
#include "tests/support/hex.h"

using namespace morvask;
using namespace morvask::test;

namespace {
// The end is left out: range(0x00, 0x0d) gives the 13 bytes 0x00 to 0x0c. The parameters are int
// so that 0x100 can end a range that includes 0xff.
Bytes range(int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}
}  // namespace

TEST(Hkdf, Rfc5869Sha256) {
    struct Case {
        Bytes ikm, salt, info;
        std::size_t length;
        const char* prk;
        const char* okm;
    };
    // The output lengths 42 and 82 need two and three 32-byte blocks, the last one cut: 32 + 10
    // and 32 + 32 + 18.
    const Case cases[] = {
        {Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // Empty salt and info: the salt stands for 32 zero bytes.
        {Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The salt is passed first although the table lists ikm first. Both are Bytes, so a swap
        // would still compile.
        EXPECT_EQ(hex(hkdf::extract(c.salt, c.ikm)), c.prk);
        EXPECT_EQ(hex(hkdf::expand(hkdf::extract(c.salt, c.ikm), c.info, c.length)), c.okm);
        EXPECT_EQ(hex(hkdf::derive(c.salt, c.ikm, c.info, c.length)), c.okm);
    }
}

TEST(Hkdf, LengthLimits) {
    const Bytes prk(32, 7);
    EXPECT_TRUE(hkdf::expand(prk, {}, 0).empty());
    // HKDF counts its blocks in one byte, so 255 blocks of 32 bytes, 8160 in all, is the most. One
    // byte more gives an empty result, not a shortened one.
    EXPECT_EQ(hkdf::expand(prk, {}, 255 * 32).size(), 255u * 32);
    EXPECT_TRUE(hkdf::expand(prk, {}, 255 * 32 + 1).empty());
    // A shorter output is a prefix of a longer one.
    const Bytes longer = hkdf::expand(prk, {}, 100);
    // 33 bytes end just inside the second block.
    EXPECT_EQ(hkdf::expand(prk, {}, 33), Bytes(longer.begin(), longer.begin() + 33));
}
