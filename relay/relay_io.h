#pragma once
// The relay's log and socket helpers: one timestamped line per event on
// standard error, address texts for that log, and the few socket calls the
// event loop makes in the same way everywhere. No state; callable from any
// thread, though only the relay's one thread uses them.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace morvask::relay {

// Wall-clock seconds, for the claims' dates.
inline std::int64_t wallSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

// Steady milliseconds, for every deadline of the loop.
inline std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The last call failed only because it would have blocked.
inline bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// recv that never blocks and retries when a signal interrupts it.
inline ssize_t recvNow(int fd, void* buf, std::size_t n, int flags) {
    for (;;) {
        const ssize_t r = ::recv(fd, buf, n, flags | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Writes "<UTC time> <text>" and a line feed to standard error, whole.
void logLine(const std::string& text);

// Writes all of s to fd, retrying short writes and interrupted calls;
// false when a write fails or writes nothing.
bool writeAll(int fd, const std::string& s);

std::string errText(int err);

// "1.2.3.4:5" or "[::1]:5"; "?" for any other family.
std::string addressText(const sockaddr* sa);

// The address of fd's peer as addressText shows it; "?" when unknown.
std::string peerText(int fd);

// One short line on a connection that has sent nothing of ours yet: its
// send buffer is empty, so the line goes out whole or not at all. False
// when it did not go out whole.
bool sendLine(int fd, std::string_view text);

void setInt(int fd, int level, int opt, int value);

}  // namespace morvask::relay
