#pragma once
// A raw TCP client on 127.0.0.1 for tests that must control every byte and
// every way of ending a connection (half-close, reset). Every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace morvask::test {

class TcpClient {
public:
    enum class End { closed, reset, timeout };

    // sourceIp: a loopback address to connect from (127.0.0.2 ...), so that
    // one test can play clients at several addresses; empty: the default.
    explicit TcpClient(int port, const std::string& sourceIp = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && !sourceIp.empty()) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            if (::inet_pton(AF_INET, sourceIp.c_str(), &s.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
                ::close(fd_);
                throw std::runtime_error("cannot bind to " + sourceIp);
            }
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Takes over a connected descriptor (for example one just accepted).
    static TcpClient adopt(int fd) { return TcpClient(fd, 0); }
    ~TcpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    TcpClient(TcpClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TcpClient& operator=(TcpClient&&) = delete;
    TcpClient(const TcpClient&) = delete;

    int fd() const { return fd_; }

    bool send(std::string_view bytes) { return sendAll(bytes.data(), bytes.size()); }
    bool sendAll(const void* p, std::size_t n) {
        const char* c = static_cast<const char*>(p);
        while (n > 0) {
            const ssize_t r = ::send(fd_, c, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            c += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Up to n bytes, fewer when the connection ends or the time runs out.
    std::string read(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        while (out.size() < n) {
            if (!waitReadable(end)) break;
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // One line with its line feed, exactly as received; nullopt when none
    // comes in time. Stops after max bytes without a line feed.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5), std::size_t max = 512) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < max) {
            if (!waitReadable(end)) return std::nullopt;
            char c = 0;
            const ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return std::nullopt;
            out += c;
            if (c == '\n') return out;
        }
        return std::nullopt;
    }
    // Reads and keeps everything until the other side closes.
    End waitEnd(std::chrono::milliseconds limit = std::chrono::seconds(5), std::string* rest = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            if (!waitReadable(end)) return End::timeout;
            const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return End::closed;
            if (r < 0) return End::reset;
            if (rest) rest->append(buf, static_cast<std::size_t>(r));
        }
    }
    // Nothing arrives (and the connection stays open) for the whole time.
    bool quiet(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly close.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    TcpClient(int fd, int) : fd_(fd) {}
    bool waitReadable(std::chrono::steady_clock::time_point end) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_ = -1;
};

}  // namespace morvask::test
