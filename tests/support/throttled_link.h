#pragma once
// A viewer's link of limited speed, for tests and benchmarks of slow
// viewers on loopback. ThrottledLink::connect opens a TCP connection to
// 127.0.0.1 with a small receive buffer (set before connecting, so the
// window is agreed small and the kernel holds only a few dozen KiB for the
// reader); the link then carries it to a local socket pair whose other end
// is handed out as a Sock for the program's channel classes. Towards the
// viewer it reads through a token bucket of `rate` bytes a second (reads of
// at most kBurst); towards the host it passes everything on as it comes.
//
// Threads: two of its own, ended and joined by the destructor (which shuts
// the TCP connection down). The Sock is the caller's: closing it ends the
// link's traffic towards the host.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/sock.h"
#include "tests/support/loopback.h"

namespace morvask::test {

class ThrottledLink {
public:
    static constexpr std::size_t kBurst = 16 * 1024;
    static constexpr int kReceiveBuffer = 32 * 1024;  // SO_RCVBUF asked for

    // Throws std::runtime_error when the connection cannot be made.
    static std::unique_ptr<ThrottledLink> connect(int port, double bytesPerSecond) {
        const int fd = connectLoopback(port, kReceiveBuffer);
        if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
        return std::unique_ptr<ThrottledLink>(new ThrottledLink(fd, bytesPerSecond));
    }
    ~ThrottledLink() {
        ::shutdown(tcp_, SHUT_RDWR);
        ::shutdown(pump_, SHUT_RDWR);
        down_.join();
        up_.join();
        ::close(tcp_);
        ::close(pump_);
    }
    ThrottledLink(const ThrottledLink&) = delete;
    ThrottledLink& operator=(const ThrottledLink&) = delete;

    // The viewer's end of the link.
    const std::shared_ptr<Sock>& sock() const { return sock_; }
    // The local port of the TCP connection (the host sees it as the peer's).
    int localPort() const { return localPort_; }
    // Bytes read from the TCP connection so far.
    std::size_t bytesRead() const { return read_; }

private:
    ThrottledLink(int tcp, double rate) : tcp_(tcp), rate_(rate) {
        localPort_ = localPortOf(tcp);
        int sp[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
            ::close(tcp);
            throw std::runtime_error("socketpair");
        }
        sock_ = std::make_shared<Sock>(sp[0]);
        pump_ = sp[1];
        down_ = std::thread([this] { down(); });
        up_ = std::thread([this] { up(); });
    }

    static bool sendAll(int fd, const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= std::size_t(k);
        }
        return true;
    }
    void down() {
        using Clock = std::chrono::steady_clock;
        std::vector<char> buf(kBurst);
        double tokens = double(kBurst);
        auto last = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            tokens = std::min(double(kBurst), tokens + rate_ * std::chrono::duration<double>(now - last).count());
            last = now;
            if (tokens < 1024) {
                std::this_thread::sleep_for(std::chrono::duration<double>((1024 - tokens) / rate_));
                continue;
            }
            const ssize_t n = ::read(tcp_, buf.data(), std::size_t(tokens));
            if (n <= 0) break;
            tokens -= double(n);
            read_ += std::size_t(n);
            if (!sendAll(pump_, buf.data(), std::size_t(n))) break;
        }
        ::shutdown(pump_, SHUT_WR);
    }
    void up() {
        char buf[4096];
        for (ssize_t n; (n = ::read(pump_, buf, sizeof buf)) > 0;)
            if (!sendAll(tcp_, buf, std::size_t(n))) break;
        ::shutdown(tcp_, SHUT_WR);
    }

    const int tcp_;
    const double rate_;
    int localPort_ = 0;
    int pump_ = -1;
    std::shared_ptr<Sock> sock_;
    std::atomic<std::size_t> read_{0};
    std::thread down_, up_;
};

}  // namespace morvask::test
