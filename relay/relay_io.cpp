/*
 * Turns events, errors and addresses into text and writes short lines to standard error or to a
 * socket. Log lines go through writeAll(), which keeps trying until everything is out, while
 * sendLine() makes one attempt without waiting, so that a slow client cannot hold up the loop.
 */
#include "relay/relay_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "core/utf8.h"

namespace morvask::relay {

void logLine(const std::string& text) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    // A stamp with a four-digit year takes 21 characters and the ending zero, 22 of the 32 bytes.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &t);
    // A name or line a client sent must not write control sequences into
    // the log.
    writeAll(STDERR_FILENO, stamp + visibleText(text) + "\n");
}

bool writeAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // A write of nothing counts as failure, since retrying it could loop for ever.
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string errText(int err) { return std::strerror(err); }

std::string addressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

std::string peerText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Fails when the peer has already gone, so a log line may show "?".
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return addressText(reinterpret_cast<sockaddr*>(&ss));
}

bool sendLine(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t r = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r == static_cast<ssize_t>(line.size());
    }
}

void setInt(int fd, int level, int opt, int value) { ::setsockopt(fd, level, opt, &value, sizeof value); }

}  // namespace morvask::relay
