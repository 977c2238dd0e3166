// The SPAKE2 handshake messages from a hostile peer, on either side, over a
// socket pair. The first input byte picks the case:
//   0: host; the rest follows the upgrade marker: the viewer's SPAKE2
//      message, its confirmations, anything after;
//   1: host; a well-formed viewer message, then the rest as confirmations;
//   2: viewer; the rest is the host's two SPAKE2 messages, its
//      confirmation, anything after.
// Whatever comes, the handshake must fail (-1 or false: the input cannot
// hold a right confirmation) or end with eof, and send nothing after the
// message it refused: the host at most its two SPAKE2 messages, the viewer
// at most its confirmations, and those only for well-formed messages.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "channel/handshake_v2.h"
#include "channel/secure_channel.h"
#include "channel/spake2.h"
#include "core/error.h"

using namespace morvask;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}
void writeAll(int fd, const Bytes& b) { writeAll(fd, b.data(), b.size()); }

Bytes readN(int fd, std::size_t n) {
    Bytes out;
    std::uint8_t buf[256];
    while (out.size() < n) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}
Bytes readToEnd(int fd) { return readN(fd, SIZE_MAX); }

void check(bool ok) {
    if (!ok) std::abort();
}

const std::string kPw = "123456";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    const Bytes rest(data + 1, data + size);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto sock = std::make_shared<Sock>(fds[1]);
    const int peer = fds[0];
    SecureChannel ch(sock);

    if (mode != 2) {
        int result = 0;
        bool eof = false;
        std::thread host([&] {
            try {
                result = ch.hostHandshake({kPw, "sabit"});
            } catch (const ConnectionError&) {
                eof = true;
            }
            sock->close();
        });
        const Bytes hello = readN(peer, 36);
        check(hello.size() == 36 && v2::announces(hello));
        Bytes out = v2::marker(hello);
        std::size_t allowed = 0;
        if (mode == 0) {
            // The host answers only a well-formed viewer message.
            if (rest.size() >= Spake2::kMessageLen &&
                Spake2::wellFormed({rest.data(), Spake2::kMessageLen}, Spake2::Side::A))
                allowed = 2 * Spake2::kMessageLen;
            out.insert(out.end(), rest.begin(), rest.end());
        } else {
            const Spake2 side(Spake2::Side::A, v2::passwordInput(kPw, {hello.data() + 4, 16}),
                              bytesOf(v2::kIdViewer), bytesOf(v2::kIdHost));
            out.insert(out.end(), side.message().begin(), side.message().end());
            out.insert(out.end(), rest.begin(), rest.end());
            allowed = 2 * Spake2::kMessageLen;
        }
        writeAll(peer, out);
        ::shutdown(peer, SHUT_WR);
        host.join();
        const Bytes sent = readToEnd(peer);
        check(eof || result == -1);
        check(sent.size() == allowed || (eof && sent.size() <= allowed));
        check(ch.version() == SecureChannel::Version::none);
    } else {
        SecureChannel::ViewerResult result = SecureChannel::ViewerResult::ok;
        bool eof = false;
        std::thread viewer([&] {
            try {
                result = ch.viewerHandshake(kPw, {});
            } catch (const ConnectionError&) {
                eof = true;
            }
            sock->close();
        });
        const Bytes salt = SecureChannel::random(16);
        Bytes hello = toBytes("VUR1");
        hello.insert(hello.end(), salt.begin(), salt.end());
        const Bytes nonce = v2::announcingNonce(salt);
        hello.insert(hello.end(), nonce.begin(), nonce.end());
        writeAll(peer, hello);
        writeAll(peer, rest);
        ::shutdown(peer, SHUT_WR);
        viewer.join();
        const Bytes sent = readToEnd(peer);
        check(sent.size() >= 65);
        const Bytes mine(sent.begin() + 33, sent.begin() + 65);
        auto answered = [&](std::size_t i) {
            if (rest.size() < (i + 1) * Spake2::kMessageLen) return false;
            const std::span<const std::uint8_t> m(rest.data() + i * Spake2::kMessageLen, Spake2::kMessageLen);
            return Spake2::wellFormed(m, Spake2::Side::B) && !std::equal(mine.begin(), mine.end(), m.begin() + 1);
        };
        const std::size_t allowed = answered(0) && answered(1) ? 65 + 64 : 65;
        check(eof || result == SecureChannel::ViewerResult::failed);
        check(sent.size() == allowed || (eof && sent.size() <= allowed));
    }
    ::close(peer);
    return 0;
}
