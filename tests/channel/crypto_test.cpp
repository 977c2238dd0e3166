// Known answers for the primitives and for the protocol as computed by an
// independent implementation: keys, both proofs, exact record bytes.
#include <gtest/gtest.h>

#include <thread>

#include "channel/secure_channel.h"
#include "core/byte_codec.h"
#include "tests/channel/vectors.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"

using namespace morvask;
using namespace morvask::test;
using SC = SecureChannel;

namespace {
// Parentheses matter here: with braces, n and b would be taken as two elements instead of a count
// and a value.
Bytes rep(std::uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes txt(std::string_view s) { return toBytes(s); }
}  // namespace

// These answers are for PBKDF2 over HMAC-SHA-1, whose blocks are 20 bytes. The lengths cover one
// whole block (20), a second block cut short (25 = 20 + 5) and a first block cut short (16).
TEST(Pbkdf2, Rfc6070) {
    struct Case {
        std::string pw, salt;
        int iterations;
        std::size_t len;
        const char* dk;
    };
    using namespace std::string_literals;
    // The s suffix in the last case keeps the embedded NUL: "pass\0word"s has 9 characters, while
    // a plain literal turned into a string would end after "pass".
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"pass\0word"s, "sa\0lt"s, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(SC::pbkdf2(c.pw, txt(c.salt), c.iterations, c.len)), c.dk) << c.pw << " " << c.iterations;
}

TEST(Hmac, Rfc4231AndPartsAreJoined) {
    Bytes key4;
    // The bytes 0x01 to 0x19, 25 in all.
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<std::uint8_t>(i));
    const std::string big =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    struct Case {
        Bytes key, data;
        const char* mac;
    };
    // The 131-byte keys are longer than the 64-byte block of SHA-256, so HMAC has to hash them
    // down before use.
    const Case cases[] = {
        {rep(0x0b, 20), txt("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {txt("Jefe"), txt("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {rep(0xaa, 20), rep(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, rep(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {rep(0x0c, 20), txt("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},  // first 128 bits
        {rep(0xaa, 131), txt("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {rep(0xaa, 131), txt(big), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const std::string want = c.mac;
        const Bytes whole = SC::hmac(c.key, {c.data});
        // Only as many digits as the table gives are compared: 32 for the truncated case, all 64
        // for the others.
        EXPECT_EQ(hex(whole).substr(0, want.size()), want);
        // The same data cut into three parts, one of them empty.
        const std::span<const std::uint8_t> d(c.data);
        // For "Hi There", 8 bytes, cut is 2 and the parts have 2, 0 and 6 bytes. An equal MAC
        // shows that nothing, such as a length or a separator, is mixed in between parts.
        const std::size_t cut = d.size() / 3;
        EXPECT_EQ(SC::hmac(c.key, {d.first(cut), {}, d.subspan(cut)}), whole);
    }
}

// Checks the results only, not the time taken. The differing byte is put at either end, so a loop
// that starts late or stops early is noticed.
TEST(Eq, ConstantTimeComparisonCases) {
    Bytes a(32, 7), lastDiffers = a, firstDiffers = a;
    lastDiffers[31] ^= 1;
    firstDiffers[0] ^= 0x80;
    EXPECT_TRUE(SC::eq(a, Bytes(32, 7)));
    EXPECT_FALSE(SC::eq(a, lastDiffers));
    EXPECT_FALSE(SC::eq(a, firstDiffers));
    EXPECT_FALSE(SC::eq(a, Bytes(31, 7)));
    // The extra byte is zero on purpose: a comparison that padded the shorter side with zeros, or
    // looked only at the common length, would call these equal.
    EXPECT_FALSE(SC::eq(Bytes{}, Bytes{0}));
    EXPECT_TRUE(SC::eq(Bytes{}, Bytes{}));
}

TEST(Random, FreshBytesOfTheAskedLength) {
    const Bytes a = SC::random(16), b = SC::random(16);
    EXPECT_EQ(a.size(), 16u);
    // Two independent 16-byte draws agree with a chance of 1 in 2^128, so a failure here means
    // repeated output.
    EXPECT_NE(a, b);
    EXPECT_TRUE(SC::random(0).empty());
}

TEST(Aes, RoundTripAndCipherErrors) {
    const Bytes key(32, 1), iv(16, 2);
    // The sizes lie around the 16-byte block edge: 15 bytes encrypt to 16, but 16 bytes encrypt to
    // 32, as a full block still gets padding. 1000 bytes give 1008.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const Bytes plain(n, 0x5a);
        const auto ct = SC::aes(SC::Op::encrypt, key, iv, plain);
        ASSERT_TRUE(ct);
        EXPECT_EQ(ct->size(), (n / 16 + 1) * 16);  // padding adds 1 to 16 bytes
        // For n = 0 the result must hold an empty plaintext, which is not the same as holding no
        // result.
        EXPECT_EQ(SC::aes(SC::Op::decrypt, key, iv, *ct), plain);
    }
    const auto ct = *SC::aes(SC::Op::encrypt, key, iv, Bytes(5, 1));
    // Key, IV and plaintext are fixed, so the damaged block decrypts to the same bytes on every
    // run and the outcome cannot vary.
    Bytes badPadding = ct;
    badPadding.back() ^= 0x01;  // last block decrypts to garbage padding (with overwhelming probability)
    EXPECT_FALSE(SC::aes(SC::Op::decrypt, key, iv, Bytes(ct.begin(), ct.end() - 1)));  // not whole blocks
    EXPECT_FALSE(SC::aes(SC::Op::decrypt, key, iv, badPadding));
    EXPECT_FALSE(SC::aes(SC::Op::encrypt, Bytes(31, 1), iv, Bytes(5, 1)));  // no AES variant
    EXPECT_FALSE(SC::aes(SC::Op::encrypt, key, Bytes(15, 2), Bytes(5, 1)));
}

TEST(ProtocolVectors, KeysAndProofs) {
    for (const auto& v : protocolVectors()["handshake"].toArray()) {
        const auto o = v.toObject();
        // Deriving keys touches no connection, so the channel is given none.
        SC ch(nullptr);
        ch.derive(str(o["password"]), unhex(str(o["salt"])));
        EXPECT_EQ(hex(ch.encKey()), str(o["encKey"])) << str(o["password"]);
        EXPECT_EQ(hex(ch.macKey()), str(o["macKey"]));
        const Bytes nonce = unhex(str(o["nonce"]));
        // A proof is the HMAC, under the MAC key, of the nonce followed by the label of the side
        // that sends it. Only the label tells the two proofs apart.
        EXPECT_EQ(hex(SC::hmac(ch.macKey(), {nonce, txt(SC::kViewerLabel)})), str(o["viewerProof"]));
        EXPECT_EQ(hex(SC::hmac(ch.macKey(), {nonce, txt(SC::kHostLabel)})), str(o["hostProof"]));
    }
}

// The viewer half against the recorded hello: it must send exactly the
// recorded viewer proof and accept the recorded host proof.
TEST(ProtocolVectors, ViewerHandshakeOnTheWire) {
    for (const auto& v : protocolVectors()["handshake"].toArray()) {
        const auto o = v.toObject();
        auto p = loopbackPair();
        // Both host messages are written before the viewer starts. They wait in the socket buffer,
        // so the handshake can run on this one thread without blocking.
        p.b->writeAll(unhex(str(o["hello"])));
        p.b->writeAll(unhex(str(o["hostProof"])));
        SC viewer(p.a);
        EXPECT_TRUE(viewer.viewerHandshake(str(o["password"])));
        EXPECT_EQ(hex(p.b->readExact(32)), str(o["viewerProof"]));
        p.a->close();
        p.b->close();
    }
}

TEST(ProtocolVectors, RecordsExactBytesBothWays) {
    const auto all = protocolVectors();
    const auto hs = all["handshake"].toArray()[0].toObject();
    auto p = loopbackPair();
    SC sender(p.a), receiver(p.b);
    sender.derive(str(hs["password"]), unhex(str(hs["salt"])));
    // The receiver takes over the finished keys, which spares a second run of the key derivation.
    receiver.setKeys(sender.encKey(), sender.macKey());
    std::uint64_t seq = 0;
    for (const auto& v : all["records"].toArray()) {
        const auto r = v.toObject();
        // Keys were derived from the first handshake entry only, so a record made with other keys
        // has to stop the test here.
        ASSERT_EQ(r["keysFrom"].toString(), "handshake[0]");
        // Each round sends one record and receives one, so the counters inside both channels
        // advance together with seq. After this line seq is one ahead, hence seq - 1 in the
        // message below.
        ASSERT_EQ(static_cast<std::uint64_t>(r["seq"].toInt()), seq++);  // the vectors come in sequence order
        const auto type = static_cast<std::uint8_t>(r["type"].toInt());
        const Bytes payload = unhex(str(r["payload"]));
        const Bytes wire = unhex(str(r["wire"]));

        // The recorded IV is passed in because a fresh one would change the bytes on every run.
        sender.sendWithIv(type, payload, unhex(str(r["iv"])));
        // This also takes the sender's record off the socket, so that the receiver below reads
        // only the recorded copy.
        const Bytes sent = p.b->readExact(static_cast<std::int64_t>(wire.size()));
        EXPECT_EQ(hex(sent), str(r["wire"])) << "seq " << seq - 1;

        // The recorded bytes, fed back in, decode to the type and payload.
        p.a->writeAll(wire);
        const auto got = receiver.receive();
        EXPECT_EQ(got.type, type);
        EXPECT_EQ(got.payload, payload);
    }
    p.a->close();
    p.b->close();
}

TEST(ProtocolVectors, PayloadEncodings) {
    const auto all = protocolVectors();
    for (const auto& v : all["strings"].toArray()) {
        const auto o = v.toObject();
        std::string text = str(o["text"]);
        // Long texts are written in short form in the vectors: "a x 300" stands for 300 letters a.
        // The number starts at index 4, after the prefix.
        if (text.rfind("a x ", 0) == 0) text = std::string(std::stoul(text.substr(4)), 'a');
        const Bytes enc = ByteWriter().string(text).data;
        // The vectors hold only the start of each encoding; the total length and the round trip
        // below cover the rest.
        const std::string prefix = str(o["encodedPrefix"]);
        EXPECT_EQ(static_cast<int>(enc.size()), o["totalLength"].toInt()) << text.size();
        EXPECT_EQ(hex(enc).substr(0, prefix.size()), prefix);
        ByteReader r(enc);
        EXPECT_EQ(r.string(), text);
    }
    const auto payloads = all["payloads"].toArray();
    // The payloads are picked by position, so these three lines depend on the order of the entries
    // in the vectors. The order of the writer calls is the order of the fields in the bytes.
    EXPECT_EQ(hex(ByteWriter().string("rapor.pdf").i64(150000).data), str(payloads[0].toObject()["hex"]));
    EXPECT_EQ(hex(ByteWriter().u8(0).i32(1920).i32(1080).string("x").data), str(payloads[1].toObject()["hex"]));
    EXPECT_EQ(hex(ByteWriter().i32(1920).i32(1080).i32(64).i32(64).i32(64).i32(64).data),
              str(payloads[2].toObject()["hex"]));
}
