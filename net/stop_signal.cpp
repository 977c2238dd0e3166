#include "net/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace morvask {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
    if (raised_.exchange(true)) return;
    // The counter is never read: the descriptor stays readable for good.
    const std::uint64_t one = 1;
    if (fd_ >= 0) {
        const auto n = ::write(fd_, &one, sizeof one);
        (void)n;
    }
}

bool StopSignal::waitFor(std::chrono::milliseconds limit) const {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    while (!raised_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) return false;
        if (fd_ < 0) {
            // No descriptor: a coarse wait, only where the system refused one.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 50)));
            continue;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return raised_;
    }
    return true;
}

}  // namespace morvask
