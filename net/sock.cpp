/*
 * Does blocking TCP connects, exact reads and writes, and line exchange on one descriptor. Calls
 * that touch the descriptor wrap themselves in a Use, which counts them through acquire and
 * release under lock_. close() marks the socket closed and shuts the connection down; whichever
 * release then brings the count to zero closes the descriptor. Transfers let the closed error
 * through to their caller, while the option setters and readiness checks catch it.
 */
#include "net/sock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/ids.h"
#include "core/error.h"
#include "core/utf8.h"
#include "net/stop_signal.h"

namespace morvask {

namespace {
constexpr std::size_t kMaxLine = kMaxLineBytes;

void setInt(int fd, int level, int opt, int value) { ::setsockopt(fd, level, opt, &value, sizeof value); }

std::error_code systemError(int err) { return {err, std::system_category()}; }

// The error of a read or write that returned r (0: the other side ended).
ConnectionError closedAfter(ssize_t r) { return ConnectionError::closed(r < 0 ? systemError(errno) : std::error_code{}); }

// Non-blocking connect, bounded by poll and by `stop`; empty when connected,
// otherwise why not (ETIMEDOUT when the time ran out, ECANCELED when `stop`
// was raised).
std::error_code connectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutSec, const StopSignal* stop) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return systemError(errno);
    int rc = ::connect(fd, addr, len);
    // An interrupted connect goes on in the background, so EINTR is waited out below just like
    // EINPROGRESS.
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return systemError(errno);
    if (rc < 0) {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::seconds(timeoutSec);
        for (;;) {
            // Recomputed on each pass, so that signals interrupting the poll cannot stretch the
            // total wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) return systemError(ETIMEDOUT);
            // poll skips an entry with a negative descriptor, so the pair also works without a
            // stop signal.
            pollfd p[2] = {{fd, POLLOUT, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            rc = ::poll(p, 2, static_cast<int>(left));
            // Looked at before rc, so a raised stop wins even over a connection that completed in
            // the same wake-up.
            if (stop && stop->raised()) return systemError(ECANCELED);
            if (rc > 0) break;
            if (rc == 0) return systemError(ETIMEDOUT);
            if (errno != EINTR) return systemError(errno);
        }
        // A failed connect wakes the poll too; only SO_ERROR tells success from failure.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return systemError(errno);
        if (err != 0) return systemError(err);
    }
    // Back to the original mode: the reads take EAGAIN for a dead connection, and a socket left
    // non-blocking would return it whenever no data is waiting.
    if (::fcntl(fd, F_SETFL, flags) != 0) return systemError(errno);
    return {};
}
}  // namespace

// Marks one call as inside a system call on the descriptor.
class Sock::Use {
public:
    // If acquire throws, the object was never built and its destructor does not run, so the count
    // stays balanced.
    explicit Use(Sock& s) : s_(s), fd(s.acquire()) {}
    ~Use() { s_.release(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    Sock& s_;

public:
    const int fd;
};

Sock::Sock(int fd) : fd_(fd) {}

Sock::~Sock() {
    // No call can be in flight once the last reference is gone.
    if (!released_ && fd_ >= 0) ::close(fd_);
}

int Sock::acquire() {
    std::lock_guard g(lock_);
    if (closed_) throw ConnectionError::closed();
    ++users_;
    return fd_;
}

// The last user out closes the descriptor. For example, close() during a blocked read raises
// users_ from 1 to 2, its own release leaves 1, and the woken reader's release reaches 0 and
// closes.
void Sock::release() {
    bool doRelease = false;
    {
        std::lock_guard g(lock_);
        --users_;
        if (closed_ && users_ == 0 && !released_) doRelease = released_ = true;
    }
    if (doRelease) ::close(fd_);
}

void Sock::close() {
    {
        std::lock_guard g(lock_);
        if (closed_) return;
        // Set before the shutdown, so that a call woken by it cannot acquire the descriptor again.
        closed_ = true;
        ++users_;  // hold the descriptor across the shutdown below
    }
    ::shutdown(fd_, SHUT_RDWR);
    release();
}

bool Sock::isClosed() const {
    std::lock_guard g(lock_);
    return closed_;
}

void Sock::tune(int fd) {
    // SIGPIPE is avoided with MSG_NOSIGNAL on every send.
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdle);
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveInterval);
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount);
}

std::shared_ptr<Sock> Sock::connect(const std::string& host, std::int64_t port, int timeout, const StopSignal* stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(port);
    if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res) != 0 || !res) {
        if (res) ::freeaddrinfo(res);
        throw ConnectionError::cannotResolve(host);
    }
    std::error_code last;
    // The timeout bounds one attempt, not the loop: three unresponsive addresses at 8 seconds each
    // take about 24. A raised stop keeps the next address from being tried.
    for (addrinfo* ai = res; ai && !(stop && stop->raised()); ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = systemError(errno);
            continue;
        }
        tune(fd);
        last = connectWithin(fd, ai->ai_addr, ai->ai_addrlen, timeout, stop);
        if (!last) {
            ::freeaddrinfo(res);
            return std::make_shared<Sock>(fd);
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    throw ConnectionError::cannotConnect(host, port, last);
}

void Sock::setRecvTimeout(int seconds) {
    try {
        Use u(*this);
        // A zero timeval means no limit, and negative values are folded into it. When the limit
        // passes, recv fails with EAGAIN, which the reads report as closed.
        timeval tv{seconds > 0 ? seconds : 0, 0};
        ::setsockopt(u.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    } catch (const ConnectionError&) {
    }
}

// writeAll reads this once at its start, so a write already under way keeps its old limit.
void Sock::setSendTimeout(int seconds) { sendTimeout_ = seconds > 0 ? seconds : 0; }

void Sock::limitUnsent(int bytes) {
    try {
        Use u(*this);
        setInt(u.fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, bytes);
    } catch (const ConnectionError&) {
    }
}

bool Sock::peerHungUp() {
    try {
        Use u(*this);
        // POLLRDHUP is reported even while received data is still unread, so a hang-up does not
        // mean that nothing is left to read.
        pollfd p{u.fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    } catch (const ConnectionError&) {
        return true;
    }
}

bool Sock::waitReadable(int ms, const StopSignal* stop) {
    try {
        Use u(*this);
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (stop && stop->raised()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            pollfd p[2] = {{u.fd, POLLIN | POLLRDHUP, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            // Clamped because a negative timeout would make poll wait forever.
            const int r = ::poll(p, 2, static_cast<int>(std::max<long long>(left, 0)));
            if (r > 0) return true;
            if (r == 0) return false;
            if (errno != EINTR) return true;  // the read that follows reports it
        }
    } catch (const ConnectionError&) {
        return true;
    }
}

void Sock::keepAlive() {
    try {
        Use u(*this);
        setInt(u.fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    } catch (const ConnectionError&) {
    }
}

void Sock::readExactInto(std::uint8_t* dst, std::size_t n) {
    if (n == 0) return;
    Use u(*this);
    std::size_t off = 0;
    while (off < n) {
        const ssize_t r = ::recv(u.fd, dst + off, n - off, 0);
        if (r < 0 && errno == EINTR) continue;
        // Bytes received before the failure are already consumed, so after a timeout the caller
        // cannot simply repeat the read.
        if (r <= 0) throw closedAfter(r);
        off += static_cast<std::size_t>(r);
    }
}

Bytes Sock::readExact(std::int64_t n) {
    // A negative n has to stop here; converted to size_t it would ask for a huge buffer.
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    readExactInto(out.data(), out.size());
    return out;
}

void Sock::writeAll(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    Use u(*this);
    // With a send timeout, the wait for room in the send buffer is a poll of
    // its own, so only an unbroken stall counts: a slow reader that keeps
    // draining never trips it (SO_SNDTIMEO would bound the whole call).
    const int limit = sendTimeout_;
    std::size_t off = 0;
    while (off < n) {
        // MSG_DONTWAIT makes just this send non-blocking; the descriptor's own mode stays blocking
        // for a reader on another thread.
        const ssize_t r = ::send(u.fd, p + off, n - off, MSG_NOSIGNAL | (limit > 0 ? MSG_DONTWAIT : 0));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && limit > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{u.fd, POLLOUT, 0};
            int ready;
            do {
                // Each stall gets the whole limit anew: with 5, every wait for room may last 5000
                // ms, whatever earlier ones took.
                ready = ::poll(&pf, 1, limit * 1000);
            } while (ready < 0 && errno == EINTR);
            // The other side stopped reading.
            if (ready <= 0) throw ConnectionError::closed(systemError(ready < 0 ? errno : ETIMEDOUT));
            continue;  // room, or an error that the next send reports
        }
        if (r <= 0) throw closedAfter(r);
        off += static_cast<std::size_t>(r);
    }
}

std::string Sock::readLine() {
    Use u(*this);
    std::string buf;
    for (;;) {
        char c = 0;
        // One byte at a time, so that nothing after the line feed is taken from whatever reads
        // next.
        const ssize_t r = ::recv(u.fd, &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw closedAfter(r);
        if (c == '\r') continue;
        if (c == '\n') return validUtf8(buf);
        buf += c;
        // Dropped carriage returns do not count. A line of exactly kMaxLine bytes passes; one more
        // byte throws without waiting for the line feed.
        if (buf.size() > kMaxLine) throw ConnectionError::badData();
    }
}

void Sock::writeLine(const std::string& text) {
    std::string line = text;
    line += '\n';
    // Text and line feed go out in one write, since with TCP_NODELAY two could leave as separate
    // small packets.
    writeAll(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

}  // namespace morvask
