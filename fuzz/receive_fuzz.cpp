// SecureChannel::receive with fixed keys, reading from one end of a socket
// pair. The first input byte picks the mode:
//   even: the rest is raw wire bytes;
//   odd:  the rest is cut into messages (type, 1-byte length, payload) that a
//         sender channel with the same keys seals into valid records, after
//         which one bit may be flipped, so the paths past the MAC run too.
// Every outcome must be a record or a ConnectionError; valid records must decode to
// exactly what was sealed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "channel/secure_channel.h"
#include "core/error.h"

using namespace morvask;

namespace {

const Bytes kEnc(32, 0x11), kMac(32, 0x22);

struct Pair {
    std::shared_ptr<Sock> a, b;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        a = std::make_shared<Sock>(fds[0]);
        b = std::make_shared<Sock>(fds[1]);
    }
    ~Pair() {
        a->close();
        b->close();
    }
};

}  // namespace

// A record as the sender writes it, with a fixed IV.
Bytes seal(std::uint64_t seq, std::uint8_t type, const Bytes& payload) {
    const Bytes iv(16, 0x5a);
    Bytes plain{type};
    plain.insert(plain.end(), payload.begin(), payload.end());
    const Bytes ct = *SecureChannel::aes(SecureChannel::Op::encrypt, kEnc, iv, plain);
    Bytes seqBytes(8);
    for (int i = 0; i < 8; ++i) seqBytes[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    const Bytes mac = SecureChannel::hmac(kMac, {seqBytes, iv, ct});
    const auto L = static_cast<std::uint32_t>(iv.size() + ct.size() + mac.size());
    Bytes rec{std::uint8_t(L), std::uint8_t(L >> 8), std::uint8_t(L >> 16), std::uint8_t(L >> 24)};
    for (const Bytes* part : {&iv, &ct, &mac}) rec.insert(rec.end(), part->begin(), part->end());
    return rec;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Bytes wire;
    std::vector<SecureChannel::Record> sealed;
    if ((data[0] & 1) == 0) {
        wire.assign(data + 1, data + size);
    } else {
        std::size_t i = 1;
        std::size_t flip = SIZE_MAX;
        if (size > 3 && (data[0] & 2)) {
            flip = (std::size_t(data[1]) << 8) | data[2];
            i = 3;
        }
        while (i < size) {
            SecureChannel::Record m;
            m.type = data[i++];
            const std::size_t n = i < size ? data[i++] : 0;
            const std::size_t take = std::min(n, size - i);
            m.payload.assign(data + i, data + i + take);
            i += take;
            const Bytes rec = seal(sealed.size(), m.type, m.payload);
            wire.insert(wire.end(), rec.begin(), rec.end());
            sealed.push_back(std::move(m));
        }
        if (flip / 8 < wire.size()) {
            wire[flip / 8] ^= static_cast<std::uint8_t>(1u << (flip % 8));
            sealed.clear();  // the outcome is no longer known record by record
        }
    }

    Pair p;
    std::thread writer([&] {
        try {
            p.a->writeAll(wire);
        } catch (const ConnectionError&) {
        }
        p.a->close();
    });
    SecureChannel ch(p.b);
    ch.setKeys(kEnc, kMac);
    std::size_t got = 0;
    for (;;) {
        try {
            const auto r = ch.receive();
            if (!sealed.empty()) {
                if (got >= sealed.size() || r.type != sealed[got].type || r.payload != sealed[got].payload)
                    std::abort();
            }
            ++got;
        } catch (const ConnectionError&) {
            break;
        }
    }
    if (!sealed.empty() && got != sealed.size()) std::abort();
    p.b->close();
    writer.join();
    return 0;
}
