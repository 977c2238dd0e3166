// Throughput of one joined pair through morvask-relay on loopback, next to
// socat (default options) forwarding the same traffic in the same run.
//
// Usage: relay_throughput [MiB per run (default 1024)] [runs (default 5)]
// Prints the median of the runs for each relay, one way and both ways at
// once, and the ratio morvask-relay / socat; and how long a new pairing
// (VIEW -> OK) takes while a pair moves bytes at full speed, next to the
// same on an idle relay.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_relay.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

using namespace morvask::test;
using Clock = std::chrono::steady_clock;

namespace {

// Pushes `total` bytes from a to b (and, when both, from b to a at the same
// time); returns the bytes per second moved in all.
double transfer(int a, int b, std::size_t total, bool both) {
    // A send may take fewer bytes than offered, so only the accepted count comes off left; the min
    // clips the last call so that no more than total bytes go out.
    auto send = [total](int fd) {
        std::vector<char> buf(1 << 20, 'x');
        std::size_t left = total;
        while (left > 0) {
            const ssize_t n = ::send(fd, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) return;
            left -= static_cast<std::size_t>(n);
        }
    };
    // Counts bytes without looking at them and stops at total rather than at end of stream, so the
    // sockets can stay open.
    auto recv = [total](int fd) {
        std::vector<char> buf(1 << 20);
        std::size_t got = 0;
        while (got < total) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
    };
    const auto start = Clock::now();
    std::vector<std::thread> t;
    t.emplace_back(send, a);
    t.emplace_back(recv, b);
    if (both) {
        t.emplace_back(send, b);
        t.emplace_back(recv, a);
    }
    // The receivers are joined too, so the clock stops once the bytes have been read at the far
    // end, not when they merely sit in socket buffers.
    for (auto& x : t) x.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Both directions count: 1024 MiB each way in 2 s gives 2 x 1073741824 / 2, about 1074 MB/s.
    return static_cast<double>(total) * (both ? 2 : 1) / secs;
}

struct Ends {
    TcpClient viewer;
    TcpClient host;
};

// The host must be parked before the viewer asks for its ID, hence the wait on the relay's log.
// Callers pass a different n for each pair: main uses 2r and 2r + 1 in its runs and 999 for the
// busy pair, which stay apart up to 499 runs.
Ends pairThroughRelay(RelayProcess& relay, int n) {
    const std::string id = std::to_string(100000000 + n);
    TcpClient host(relay.port());
    host.send("HOST " + id + "\n");
    relay.waitFor("parked " + id);
    TcpClient viewer(relay.port());
    viewer.send("VIEW " + id + "\n");
    // Reading both replies also takes them off the streams; a GO left unread would be counted by
    // transfer as payload.
    if (viewer.readLine() != "OK\n" || host.readLine() != "GO\n") {
        std::fprintf(stderr, "pairing failed:\n%s", relay.log().c_str());
        std::exit(1);
    }
    return {std::move(viewer), std::move(host)};
}

int freePort() {
    FakeRelay probe;
    return probe.port();
}

// Works on its own copy, so the caller's order stays. v must not be empty; an even count gives the
// upper middle, index 2 of 4 values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Parks `count` hosts under fresh IDs, then pairs a viewer with each, one
// every 20 ms; the VIEW -> OK round trips in microseconds, sorted.
std::vector<double> pairingTimes(RelayProcess& relay, int firstId, int count, const std::function<void()>& during) {
    std::vector<std::unique_ptr<TcpClient>> hosts;
    for (int i = 0; i < count; ++i) {
        hosts.push_back(std::make_unique<TcpClient>(relay.port()));
        hosts.back()->send("HOST " + std::to_string(firstId + i) + "\n");
    }
    // All hosts are parked before the first viewer starts, so parking costs nothing in the
    // measured times.
    for (int i = 0; i < count; ++i) relay.waitFor("parked " + std::to_string(firstId + i));
    std::vector<double> us;
    // The pairings run on their own thread while the caller's load runs on this one. Only this
    // thread touches us until the join, so it needs no lock.
    std::thread views([&] {
        for (int i = 0; i < count; ++i) {
            TcpClient v(relay.port());
            // Started after the connection is made, so the figure covers the request and its
            // reply, not the connect.
            const auto start = Clock::now();
            v.send("VIEW " + std::to_string(firstId + i) + "\n");
            if (v.readLine() == "OK\n") us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The load should outlast the pairings: 20 of them take at least 400 ms through the pauses
    // alone, and any made after it ends meet an idle relay.
    during();
    views.join();
    std::sort(us.begin(), us.end());
    // Keeps the result non-empty for callers that index it; -1 marks that no pairing got its OK.
    if (us.empty()) us.push_back(-1);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::size_t total = mib << 20;
    ::signal(SIGPIPE, SIG_IGN);

    RelayProcess relay;
    FakeRelay sink;
    const int socatPort = freePort();
    // With fork, socat serves each connection in a child and keeps listening, so one process lasts
    // for all runs.
    const std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(sink.port());
    const pid_t socat = spawnLogged({"/usr/bin/socat", listen, target}, "/dev/null");
    // Retries while socat is still starting: a failed connect throws and waits 10 ms, about 5 s
    // over 500 tries. Pairs are made one at a time, so the connection the sink accepts belongs to
    // the viewer just opened.
    auto socatPair = [&]() -> Ends {
        for (int i = 0; i < 500; ++i) {
            try {
                TcpClient viewer(socatPort);
                auto host = sink.accept(std::chrono::seconds(5));
                if (host) return {std::move(viewer), std::move(*host)};
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::fprintf(stderr, "socat did not start\n");
        ::kill(socat, SIGKILL);
        std::exit(1);
    };

    const std::vector<double> idle = pairingTimes(relay, 300000000, 20, [] {});
    std::vector<double> busy;
    {
        Ends e = pairThroughRelay(relay, 999);
        busy = pairingTimes(relay, 300000100, 20, [&] { transfer(e.viewer.fd(), e.host.fd(), total, false); });
    }

    std::vector<double> relayOne, relayBoth, socatOne, socatBoth;
    // Relay and socat take turns within each run, so a slow change in machine load falls on both.
    for (int r = 0; r < runs; ++r) {
        {
            Ends e = pairThroughRelay(relay, 2 * r);
            relayOne.push_back(transfer(e.viewer.fd(), e.host.fd(), total, false));
        }
        {
            Ends e = socatPair();
            socatOne.push_back(transfer(e.viewer.fd(), e.host.fd(), total, false));
        }
        {
            Ends e = pairThroughRelay(relay, 2 * r + 1);
            relayBoth.push_back(transfer(e.viewer.fd(), e.host.fd(), total, true));
        }
        {
            Ends e = socatPair();
            socatBoth.push_back(transfer(e.viewer.fd(), e.host.fd(), total, true));
        }
    }
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    relay.stop();

    const double mb = 1e6;
    std::printf("Relay throughput on loopback: %zu MiB per run, %d runs, median, MB/s (10^6 bytes/s)\n", mib, runs);
    std::printf("  %-22s %12s %12s\n", "", "one way", "both ways");
    std::printf("  %-22s %12.0f %12.0f\n", "morvask-relay (splice)", median(relayOne) / mb, median(relayBoth) / mb);
    std::printf("  %-22s %12.0f %12.0f\n", "socat (defaults)", median(socatOne) / mb, median(socatBoth) / mb);
    // A ratio of the two medians, not the median of per-run ratios.
    std::printf("  %-22s %11.2fx %11.2fx\n", "ratio relay / socat", median(relayOne) / median(socatOne),
                median(relayBoth) / median(socatBoth));
    std::printf("New pairings (VIEW -> OK), 20 each: idle relay median %.0f us, max %.0f us; while a pair moves\n"
                "  %zu MiB at full speed median %.0f us, max %.0f us\n",
                idle[idle.size() / 2], idle.back(), mib, busy[busy.size() / 2], busy.back());
    return 0;
}
