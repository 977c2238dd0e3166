// The two handshake versions side by side over loopback TCP: wall time per
// handshake and CPU time per handshake on each side, VUR1 as the reference
// measured in the same run. Each round is one connection: the host half on
// one thread, the viewer half on another, as in the program.
//
// Both versions spend most of their time in PBKDF2 (20000 iterations of
// HMAC-SHA-1): VUR1's host derives once per candidate until one matches, the
// SPAKE2 host derives every configured candidate (it must answer both before
// it knows which one the viewer has), and each viewer derives once.
//
// Usage: handshake_bench [rounds per case, default 40]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "channel/secure_channel.h"
#include "net/listener.h"
#include "net/sock.h"

using namespace morvask;
using Clock = std::chrono::steady_clock;
using Passwords = std::vector<std::optional<std::string>>;

namespace {

double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
    double wallMs = 0, hostCpuMs = 0, viewerCpuMs = 0;
};

Figures run(Listener& l, const Passwords& hostList, const std::string& viewerPw, bool v2, int rounds) {
    Figures f;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto host = std::async(std::launch::async, [&] {
            auto a = l.accept();
            const double c0 = threadCpu();
            SecureChannel ch(a->sock);
            const int r = ch.hostHandshake(hostList, v2);
            const double c = threadCpu() - c0;
            a->sock->close();
            if (r < 0) std::abort();
            return c;
        });
        auto sock = Sock::connect("127.0.0.1", l.port(), 5);
        const double c0 = threadCpu();
        SecureChannel ch(sock);
        if (!ch.viewerHandshake(viewerPw)) std::abort();
        f.viewerCpuMs += (threadCpu() - c0) * 1e3;
        f.hostCpuMs += host.get() * 1e3;
        f.wallMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const auto want = v2 ? SecureChannel::Version::spake2 : SecureChannel::Version::vur1;
        if (ch.version() != want) std::abort();
        sock->close();
    }
    f.wallMs /= rounds;
    f.hostCpuMs /= rounds;
    f.viewerCpuMs /= rounds;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    Listener l;
    if (!l.start(0)) return 1;
    struct Case {
        const char* what;
        Passwords host;
        std::string viewer;
    };
    const Case cases[] = {
        {"one-time password, unattended off", {"482915", std::nullopt}, "482915"},
        {"one-time password, unattended on", {"482915", "sabit-şifre"}, "482915"},
        {"unattended password", {"482915", "sabit-şifre"}, "sabit-şifre"},
    };
    std::printf("handshake over loopback, %d rounds per figure; ms per handshake\n\n", rounds);
    std::printf("%-36s %-7s %9s %9s %11s\n", "case", "version", "wall", "host CPU", "viewer CPU");
    for (const auto& c : cases) {
        const Figures v1 = run(l, c.host, c.viewer, false, rounds);
        const Figures v2 = run(l, c.host, c.viewer, true, rounds);
        std::printf("%-36s %-7s %9.2f %9.2f %11.2f\n", c.what, "VUR1", v1.wallMs, v1.hostCpuMs, v1.viewerCpuMs);
        std::printf("%-36s %-7s %9.2f %9.2f %11.2f\n", "", "SPAKE2", v2.wallMs, v2.hostCpuMs, v2.viewerCpuMs);
        std::printf("%-36s %-7s %8.2fx %8.2fx %10.2fx\n", "", "ratio", v2.wallMs / v1.wallMs,
                    v2.hostCpuMs / v1.hostCpuMs, v2.viewerCpuMs / v1.viewerCpuMs);
    }
    l.stop();
    return 0;
}
