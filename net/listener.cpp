#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace morvask {

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
// Connections the kernel completes and queues before they are accepted.
// Under a flood of connections a short queue overflows, and the kernel then
// drops the handshakes of legitimate viewers too (they retry after 1, 3,
// 7 s ... or hang half-open); the accept thread drains a long one quickly
// and the intake's per-source limits decide who stays.
constexpr int kBacklog = 1024;
}  // namespace

bool Listener::start(int port) {
    std::lock_guard g(lock_);
    if (fd_ >= 0) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    stopped_ = false;
    return true;
}

int Listener::acquire() {
    std::lock_guard g(lock_);
    if (fd_ < 0 || stopped_) return -1;
    ++users_;
    return fd_;
}

void Listener::release() {
    int toClose = -1;
    {
        std::lock_guard g(lock_);
        --users_;
        if (stopped_ && users_ == 0 && fd_ >= 0) std::swap(toClose, fd_);
    }
    if (toClose >= 0) ::close(toClose);
}

std::optional<Accepted> Listener::accept(int* error) {
    const int lfd = acquire();
    if (lfd < 0) {
        if (error) *error = EBADF;
        return std::nullopt;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd;
    do {
        fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const int err = errno;
    release();
    if (fd < 0) {
        if (error) *error = err;
        return std::nullopt;
    }
    Sock::tune(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return Accepted{std::make_shared<Sock>(fd), text};
}

int Listener::holdDescriptor() {
    const int fd = acquire();
    if (fd < 0) return -1;
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        release();
        return -1;
    }
    return fd;
}

void Listener::stop() {
    int fd;
    {
        std::lock_guard g(lock_);
        if (fd_ < 0 || stopped_) return;
        stopped_ = true;
        fd = fd_;
        ++users_;
    }
    ::shutdown(fd, SHUT_RDWR);
    release();
}

int Listener::port() const {
    std::lock_guard g(lock_);
    if (fd_ < 0 || stopped_) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace morvask
