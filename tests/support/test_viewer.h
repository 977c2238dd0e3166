#pragma once
// A viewer for sharing-side tests, built from the program's own channel
// classes: it connects (directly or through a relay), runs the viewer half
// of the handshake, reads the admission record, and then collects every
// record the host sends on a reader thread of its own. The handshake is the
// program's (SPAKE2 with a host that offers it), or with Handshake::vur1 the
// first version as a viewer that knows nothing else (tests/support/vur1_peer.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "core/msg.h"
#include "net/relay_client.h"
#include "net/sock.h"
#include "tests/support/vur1_peer.h"

namespace morvask::test {

class TestViewer {
public:
    enum class Outcome { accepted, denied, wrongPassword, closed };
    enum class Handshake { program, vur1 };

    // Direct connection to 127.0.0.1:port.
    static std::unique_ptr<TestViewer> direct(int port) {
        return std::unique_ptr<TestViewer>(new TestViewer(Sock::connect("127.0.0.1", port, 5)));
    }
    // Direct connection to 127.0.0.1:port from another loopback source
    // address (such as 127.0.0.2), so the host sees a second machine.
    // connectSeconds > 0 bounds the connect (a full listen queue drops the
    // handshake and the kernel retries for minutes); 0: the kernel's own.
    static std::unique_ptr<TestViewer> directFrom(const std::string& source, int port, int connectSeconds = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connectSeconds > 0) {
            timeval tv{connectSeconds, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            const std::error_code why(errno, std::system_category());
            if (fd >= 0) ::close(fd);
            throw ConnectionError::cannotConnect("127.0.0.1", port, why);
        }
        Sock::tune(fd);
        return std::unique_ptr<TestViewer>(new TestViewer(std::make_shared<Sock>(fd)));
    }
    // Through the relay at 127.0.0.1:relayPort, asking for `id`.
    static std::unique_ptr<TestViewer> viaRelay(int relayPort, const std::string& id) {
        return std::unique_ptr<TestViewer>(
            new TestViewer(relayRequest("127.0.0.1:" + std::to_string(relayPort), id)));
    }
    // Through the relay at 127.0.0.1:relayPort from another loopback source
    // address, so the relay counts it apart from the test's other
    // connections. Throws ConnectionError (hostOffline) when the relay
    // answers anything but "OK".
    static std::unique_ptr<TestViewer> viaRelayFrom(const std::string& source, int relayPort, const std::string& id,
                                                    int connectSeconds = 0) {
        auto v = directFrom(source, relayPort, connectSeconds);
        v->sock_->setRecvTimeout(kRelayReplyTimeout);
        v->sock_->writeLine("VIEW " + id);
        if (v->sock_->readLine() != "OK")
            throw ConnectionError(ConnectionFault::hostOffline);
        return v;
    }

    ~TestViewer() {
        sock_->close();
        if (reader_.joinable()) reader_.join();
    }

    // Handshake and the first record. accepted starts the record reader.
    Outcome login(const std::string& password, int timeoutSeconds = 30, Handshake how = Handshake::program) {
        sock_->setRecvTimeout(timeoutSeconds);
        try {
            if (how == Handshake::vur1) {
                auto ch = vur1::viewer(sock_, password);
                if (!ch) return Outcome::wrongPassword;
                ch_ = ch;
            } else if (!ch_->viewerHandshake(password)) {
                return Outcome::wrongPassword;
            }
            const auto first = ch_->receive();
            if (first.type != Msg::accept) return Outcome::denied;
        } catch (const ConnectionError&) {
            return Outcome::closed;
        }
        sock_->setRecvTimeout(0);
        reader_ = std::thread([this] { readLoop(); });
        return Outcome::accepted;
    }

    void send(std::uint8_t type, const Bytes& payload = {}) { ch_->send(type, payload); }

    // The next record of this type (earlier records of other types are
    // skipped and dropped); absent on time-out or when the connection ended.
    std::optional<SecureChannel::Record> waitFor(std::uint8_t type,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lk(m_);
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!records_.empty()) {
                auto r = std::move(records_.front());
                records_.pop_front();
                if (r.type == type) return r;
            }
            if (ended_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
                if (!records_.empty()) continue;
                return std::nullopt;
            }
        }
    }
    // Whether the host has ended the connection (after reading everything).
    bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return ended_; });
    }
    void close() { sock_->close(); }
    SecureChannel::Version version() const { return ch_->version(); }
    const std::shared_ptr<Sock>& sock() const { return sock_; }

private:
    explicit TestViewer(std::shared_ptr<Sock> s) : sock_(std::move(s)), ch_(std::make_shared<SecureChannel>(sock_)) {}

    void readLoop() {
        for (;;) {
            SecureChannel::Record r;
            try {
                r = ch_->receive();
            } catch (const ConnectionError&) {
                break;
            }
            std::lock_guard g(m_);
            records_.push_back(std::move(r));
            cv_.notify_all();
        }
        std::lock_guard g(m_);
        ended_ = true;
        cv_.notify_all();
    }

    std::shared_ptr<Sock> sock_;
    std::shared_ptr<SecureChannel> ch_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<SecureChannel::Record> records_;
    bool ended_ = false;
};

}  // namespace morvask::test
