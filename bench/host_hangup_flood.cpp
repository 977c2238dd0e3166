// Connections that will never be evaluated, against the real morvask-host:
// eight clients on 127.0.0.1 each connect, send 32 random bytes (a proof's
// length) and hang up at once, again and again, for ten seconds, while a
// viewer with the right password from 127.0.0.2 logs in three times
// (after 2, 5 and 8 seconds).
//
// It prints the connections the clients made a second, the host's CPU
// (share of one core) and its peak threads and descriptors, and how long
// each login took. The reference, measured in the same run with the same
// clients: a bare server in this process that only accepts and closes (its
// accepting thread's CPU), the least any program pays for such a flood.
//
// Usage: morvask_bench_host_hangup_flood [seconds, default 10] [clients, default 8]
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/msg.h"
#include "net/listener.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/process_sampler.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "kapatma-seli şifresi";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The clients: connect, 32 random bytes, close, again; connections made.
long flood(int port, int clients, Clock::duration length) {
    std::atomic<long> made{0};
    const auto end = Clock::now() + length;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1u);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::uint8_t bytes[32];
            while (Clock::now() < end) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
                    (void)!::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
                    ++made;
                }
                ::close(fd);
            }
        });
    for (auto& t : threads) t.join();
    return made;
}

// The reference: accept and close, nothing else; the accepting thread's CPU
// share while the clients flood it.
double bareServer(int clients, Clock::duration length, long* made) {
    Listener l;
    if (!l.start(0)) return -1;
    const int port = l.port();
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread server([&] {
        const double c0 = threadCpu();
        const auto t0 = Clock::now();
        while (!stop) {
            auto a = l.accept();
            if (!a) break;
            a->sock->close();
        }
        cpu = (threadCpu() - c0) / seconds(Clock::now() - t0);
    });
    *made = flood(port, clients, length);
    stop = true;
    l.stop();
    server.join();
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    test::raiseFileLimit();

    long bareMade = 0;
    const double bare = bareServer(clients, length, &bareMade);
    std::printf("reference: a bare accept-and-close server took %.0f connections/s at %.1f %% of a core\n",
                bareMade / secs, bare * 100);

    test::Xvfb xvfb("1024x768");
    test::HostOptions o;
    o.display = xvfb.display();
    o.password = kPassword;
    o.port = test::freePort();
    test::HostProcess host(o);
    if (!host.waitLine("Paylaşım açık. ID: ")) {
        std::fprintf(stderr, "the host did not start:\n%s", host.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    const int idleThreads = host.threads(), idleFds = host.descriptors();

    test::ProcessSampler sampler(host.pid());
    const auto start = Clock::now();
    std::vector<double> logins;
    std::vector<std::string> failures;
    std::thread visitor([&] {
        for (const double at : {0.2, 0.5, 0.8}) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(length * at));
            const auto t0 = Clock::now();
            try {
                auto v = test::TestViewer::directFrom("127.0.0.2", o.port, 5);
                if (v->login(kPassword, 20) == test::TestViewer::Outcome::accepted) {
                    logins.push_back(seconds(Clock::now() - t0));
                    v->send(Msg::bye);
                } else {
                    failures.push_back("not admitted");
                }
            } catch (const std::exception& e) {
                failures.push_back(e.what());
            }
        }
    });
    const long made = flood(o.port, clients, length);
    visitor.join();
    sampler.stop();

    std::printf("host: %d clients made %.0f connections/s for %.0f s; host CPU %.1f %% of a core (%.1f x the bare "
                "server's), at most %d threads (idle %d) and %d descriptors (idle %d)\n",
                clients, made / secs, secs, sampler.cpuShare() * 100, bare > 0 ? sampler.cpuShare() / bare : 0.0,
                sampler.maxThreads(), idleThreads, sampler.maxDescriptors(), idleFds);
    for (std::size_t i = 0; i < logins.size(); ++i) std::printf("login from 127.0.0.2 admitted in %.3f s\n", logins[i]);
    for (const auto& f : failures) std::printf("login from 127.0.0.2 failed: %s\n", f.c_str());
    std::string summary;
    for (const auto& l : host.lines())
        if (l.find("kapatılan bağlantılar") != std::string::npos || l.find("deneme sınırı") != std::string::npos)
            summary = l;
    std::printf("the host's last summary line: %s\n", summary.c_str());
    if (host.stop() != 0) std::fprintf(stderr, "the host did not stop cleanly:\n%s", host.output().c_str());
    return 0;
}
