// The record layer over real loopback TCP: sizes, tampering, replay, length
// limits and concurrent senders.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "channel/secure_channel.h"
#include "core/byte_codec.h"
#include "tests/support/hex.h"
#include "tests/support/loopback.h"

using namespace morvask;
using namespace morvask::test;
using SC = SecureChannel;

namespace {

const Bytes kEnc(32, 0x42), kMac(32, 0x24);

// A connected pair of channels holding the same keys.
struct Keyed {
    SockPair p = loopbackPair();
    SC a{p.a}, b{p.b};
    Keyed() {
        a.setKeys(kEnc, kMac);
        b.setKeys(kEnc, kMac);
    }
    ~Keyed() {
        p.a->close();
        p.b->close();
    }
    // The raw bytes of the next record that `a` sends.
    Bytes rawRecord(std::uint8_t type, const Bytes& payload) {
        a.send(type, payload);
        const Bytes head = p.b->readExact(4);
        Bytes body = p.b->readExact(readI32(head, 0));
        Bytes rec = head;
        rec.insert(rec.end(), body.begin(), body.end());
        return rec;
    }
};

Bytes lengthField(std::int32_t L) { return ByteWriter().i32(L).data; }

}  // namespace

TEST(Records, SizesOnTheWire) {
    struct Case {
        std::size_t payload;
        std::int32_t L;
    };
    const Case cases[] = {{0, 64}, {14, 64}, {15, 80}, {16, 80}, {30, 80}, {31, 96}, {65536, 65600}};
    Keyed k;
    for (const auto& c : cases) {
        const Bytes payload(c.payload, 0x33);
        const Bytes rec = k.rawRecord(7, payload);
        EXPECT_EQ(readI32(rec, 0), c.L) << c.payload;
        EXPECT_EQ(rec.size(), static_cast<std::size_t>(c.L) + 4);
        // Fed to the other side, it decodes back.
        k.p.a->writeAll(rec);
        const auto got = k.b.receive();
        EXPECT_EQ(got.type, 7);
        EXPECT_EQ(got.payload, payload);
    }
    EXPECT_EQ(k.a.sendSeq(), std::size(cases));
    EXPECT_EQ(k.b.recvSeq(), std::size(cases));
}

// Every single-bit change of the IV, the ciphertext or the MAC is refused,
// and each refused record is consumed whole (the stream stays in step).
TEST(Records, EveryFlippedBitIsBad) {
    Keyed k;
    const Bytes rec = k.rawRecord(4, toBytes("merhaba"));
    ASSERT_EQ(rec.size(), 68u);
    for (std::size_t bit = 4 * 8; bit < rec.size() * 8; ++bit) {
        Bytes bad = rec;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        k.p.a->writeAll(bad);
        SC fresh(k.p.b);  // sequence number 0, as the original was sent with
        fresh.setKeys(kEnc, kMac);
        EXPECT_EQ(faultOf([&] { fresh.receive(); }), ConnectionFault::badData) << "bit " << bit;
        EXPECT_EQ(fresh.recvSeq(), 0u);
    }
    k.p.a->writeAll(rec);
    EXPECT_EQ(toString(k.b.receive().payload), "merhaba");
}

TEST(Records, ReplayedOrReorderedRecordIsBad) {
    Keyed k;
    const Bytes first = k.rawRecord(4, toBytes("bir"));
    const Bytes second = k.rawRecord(4, toBytes("iki"));
    k.p.a->writeAll(first);
    k.p.a->writeAll(first);
    EXPECT_EQ(toString(k.b.receive().payload), "bir");
    EXPECT_EQ(faultOf([&] { k.b.receive(); }), ConnectionFault::badData);

    Keyed r;
    const Bytes one = r.rawRecord(4, toBytes("bir"));
    const Bytes two = r.rawRecord(4, toBytes("iki"));
    r.p.a->writeAll(two);
    EXPECT_EQ(faultOf([&] { r.b.receive(); }), ConnectionFault::badData);
    EXPECT_EQ(r.b.recvSeq(), 0u);
    (void)one;
    (void)second;
}

// A length outside 64..67108864 is refused after reading only the 4 length
// bytes: what follows is still unread.
TEST(Records, LengthOutOfRangeIsBadBeforeTheBody) {
    Keyed k;
    for (std::int32_t L : {63, 0, -1, -64, INT32_MIN, 67108865, INT32_MAX}) {
        Bytes wire = lengthField(L);
        wire.insert(wire.end(), {'n', 'e', 'x', 't'});
        k.p.a->writeAll(wire);
        EXPECT_EQ(faultOf([&] { k.b.receive(); }), ConnectionFault::badData) << L;
        EXPECT_EQ(toString(k.p.b->readExact(4)), "next") << L;
    }
}

// The largest length is accepted: its whole body is read (then the MAC fails).
TEST(Records, LargestLengthReadsTheBody) {
    Keyed k;
    auto writer = std::async(std::launch::async, [&] {
        k.p.a->writeAll(lengthField(SC::kMaxRecord));
        k.p.a->writeAll(Bytes(SC::kMaxRecord, 0x5c));
        k.p.a->writeAll(toBytes("next"));
    });
    EXPECT_EQ(faultOf([&] { k.b.receive(); }), ConnectionFault::badData);
    EXPECT_EQ(toString(k.p.b->readExact(4)), "next");
    writer.get();
}

TEST(Records, LargestPayloadRoundTrips) {
    Keyed k;
    const Bytes payload(SC::kMaxRecord - 50, 0xa5);  // L = 16 + (1 + n + 1 padded) + 32
    auto writer = std::async(std::launch::async, [&] { k.a.send(1, payload); });
    const auto got = k.b.receive();
    writer.get();
    EXPECT_EQ(got.payload.size(), payload.size());
    EXPECT_EQ(got.payload, payload);
}

TEST(Records, ConnectionClosedMidRecordIsEof) {
    Keyed k;
    const Bytes rec = k.rawRecord(4, Bytes(100, 1));
    k.p.a->writeAll(Bytes(rec.begin(), rec.begin() + 50));
    k.p.a->close();
    EXPECT_EQ(faultOf([&] { k.b.receive(); }), ConnectionFault::closed);
}

TEST(Records, SendFailures) {
    // Without keys encryption fails: nothing is written and no number is used.
    auto p = loopbackPair();
    SC unkeyed(p.a);
    EXPECT_EQ(faultOf([&] { unkeyed.send(1, Bytes{1}); }), ConnectionFault::badData);
    EXPECT_EQ(unkeyed.sendSeq(), 0u);
    p.a->close();
    EXPECT_EQ(faultOf([&] { p.b->readExact(1); }), ConnectionFault::closed);
    // A failed write uses its number up.
    SC keyed(p.b);
    keyed.setKeys(kEnc, kMac);
    p.b->close();
    EXPECT_EQ(faultOf([&] { keyed.send(1, Bytes{1}); }), ConnectionFault::closed);
    EXPECT_EQ(keyed.sendSeq(), 1u);
}

// Several threads sending at once: every record arrives whole and valid
// (the MAC checks the sequence number), each thread's records in its order.
TEST(Records, ConcurrentSendersKeepRecordsWholeAndInSequence) {
    Keyed k;
    constexpr int kThreads = 3, kEach = 60;
    const std::size_t sizes[kThreads] = {1, 3000, 200000};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Bytes payload(sizes[t], static_cast<std::uint8_t>(i));
                k.a.send(static_cast<std::uint8_t>(t + 1), payload);
            }
        });
    int next[kThreads] = {};
    for (int n = 0; n < kThreads * kEach; ++n) {
        const auto r = k.b.receive();
        const int t = r.type - 1;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        ASSERT_EQ(r.payload.size(), sizes[t]);
        EXPECT_EQ(r.payload.back(), static_cast<std::uint8_t>(next[t]));
        ++next[t];
    }
    for (auto& s : senders) s.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
    EXPECT_EQ(k.b.recvSeq(), static_cast<std::uint64_t>(kThreads * kEach));
}
