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
// A second table asks whether the host's CPU time per handshake tells if
// unattended access is on: the same attempt (the right one-time password,
// or a wrong password) against a host with and without the unattended
// password, in alternating blocks so that both see the same machine. The
// spread of the block means of one setting is the benchmark's own noise.
//
// Usage: handshake_bench [rounds per case, default 40]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "channel/secure_channel.h"
#include "core/error.h"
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

// Host CPU per attempt in ms; the attempt may fail (a wrong password).
double hostCpu(Listener& l, const Passwords& hostList, const std::string& viewerPw, bool v2, int rounds) {
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        auto host = std::async(std::launch::async, [&] {
            auto a = l.accept();
            const double c0 = threadCpu();
            SecureChannel ch(a->sock);
            try {
                ch.hostHandshake(hostList, v2);
            } catch (const ConnectionError&) {
            }
            const double c = threadCpu() - c0;
            a->sock->close();
            return c;
        });
        auto sock = Sock::connect("127.0.0.1", l.port(), 5);
        SecureChannel ch(sock);
        try {
            ch.viewerHandshake(viewerPw);
        } catch (const ConnectionError&) {
        }
        total += host.get() * 1e3;
        sock->close();
    }
    return total / rounds;
}

struct Spread {
    double mean = 0, lo = 1e300, hi = 0;
    void add(double v, int n) {
        mean += v / n;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
};

void unattendedTable(Listener& l, int rounds) {
    constexpr int kBlocks = 6;
    const int perBlock = std::max(1, rounds / kBlocks);
    const Passwords off{"482915", std::nullopt}, on{"482915", "sabit-şifre"};
    struct Attempt {
        const char* what;
        std::string pw;
    } attempts[] = {{"right one-time password", "482915"}, {"wrong password", "000000"}};
    std::printf("\nhost CPU per handshake, unattended access off and on, %d blocks of %d; ms\n\n", kBlocks,
                perBlock);
    std::printf("%-26s %-7s %9s %9s %9s %13s\n", "attempt", "version", "off", "on", "on - off", "noise (off)");
    for (const auto& a : attempts) {
        for (bool v2 : {false, true}) {
            Spread sOff, sOn;
            for (int b = 0; b < kBlocks; ++b) {
                sOff.add(hostCpu(l, off, a.pw, v2, perBlock), kBlocks);
                sOn.add(hostCpu(l, on, a.pw, v2, perBlock), kBlocks);
            }
            std::printf("%-26s %-7s %9.2f %9.2f %+9.2f %13.2f\n", a.what, v2 ? "SPAKE2" : "VUR1", sOff.mean, sOn.mean,
                        sOn.mean - sOff.mean, sOff.hi - sOff.lo);
        }
    }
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
    unattendedTable(l, rounds);
    l.stop();
    return 0;
}
