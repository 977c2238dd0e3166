// morvask-relay behind the HAProxy front tier (deploy/haproxy, the shipped
// configuration): three nodes and two front ends on loopback, as in the
// cluster test.
//
// Usage: relay_front [MiB per run (default 1024)] [runs (default 5)] [parked connections (default 10000)]
// 1. One pair's throughput, one way, median of the runs: through a front
//    end and a node, through the node alone, and through socat (default
//    options), alternating in the same run.
// 2. With the parked connections in place (six per ID, as hosts park,
//    half through each front end): VIEW -> OK through a front end, median
//    and 95th percentile, next to the same asked of the node directly; and
//    what a parked connection costs the front end (HAProxy's resident
//    memory, descriptors) and the kernel.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_relay.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

using namespace morvask::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPerId = 6;
// What the front ends put before each client's bytes, sent by hand when
// the benchmark speaks to a node directly (the nodes trust only 127.0.0.1
// and want the header).
const std::string kHeader = "PROXY TCP4 192.0.2.7 127.0.0.1 50000 7771\r\n";

double transfer(int a, int b, std::size_t total) {
    std::thread sender([&] {
        std::vector<char> buf(1 << 20, 'x');
        std::size_t left = total;
        while (left > 0) {
            const ssize_t n = ::send(a, buf.data(), std::min(left, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) return;
            left -= static_cast<std::size_t>(n);
        }
    });
    const auto start = Clock::now();
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    while (got < total) {
        const ssize_t n = ::recv(b, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    sender.join();
    return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Ends {
    TcpClient viewer;
    TcpClient host;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::size_t parked = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000;
    const std::size_t total = mib << 20;
    ::signal(SIGPIPE, SIG_IGN);
    const rlim_t files = raiseFileLimit();
    // Each front end holds two descriptors per connection through it, half
    // of the parked ones; this program one per connection.
    const std::size_t perFront = parked / 2 + 500;
    if (files < 2 * perFront + 200 || files < parked + 500)
        fail("open-file limit " + std::to_string(files) + " is too low for " + std::to_string(parked) + " parked connections");

    std::vector<std::unique_ptr<RelayProcess>> nodes;
    // Every client here is 127.0.0.1 to the nodes: no cap per source.
    for (int n = 0; n < 3; ++n)
        nodes.push_back(std::make_unique<RelayProcess>(
            std::vector<std::string>{"--proxy-from", "127.0.0.1", "--max-per-source", "0"}));
    const std::array<int, 2> frontPort{freePort(), freePort()};
    const std::array<int, 2> peerPort{freePort(), freePort()};
    std::vector<std::unique_ptr<HaproxyProcess>> fronts;
    for (int f = 0; f < 2; ++f)
        fronts.push_back(std::make_unique<HaproxyProcess>(
            "front" + std::to_string(f + 1), std::map<std::string, std::string>{
                                                 {"MORVASK_MAXCONN", std::to_string(perFront)},
                                                 {"MORVASK_BIND", address(frontPort[f])},
                                                 {"MORVASK_PEER_FRONT1", address(peerPort[0])},
                                                 {"MORVASK_PEER_FRONT2", address(peerPort[1])},
                                                 {"MORVASK_NODE1", address(nodes[0]->port())},
                                                 {"MORVASK_NODE2", address(nodes[1]->port())},
                                                 {"MORVASK_NODE3", address(nodes[2]->port())},
                                             }));
    auto parkedCount = [&](const std::string& needle) {
        int c = 0;
        for (auto& n : nodes) c += n->count(needle);
        return c;
    };
    auto waitParked = [&](const std::string& needle, int want) {
        const auto end = Clock::now() + std::chrono::seconds(120);
        while (parkedCount(needle) < want) {
            if (Clock::now() > end) fail("only " + std::to_string(parkedCount(needle)) + " of " + std::to_string(want) + " parked");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    // The node holding id, from the front end's stick table.
    auto nodeOf = [&](const std::string& id) -> RelayProcess& {
        const auto t = fronts[0]->table();
        const auto it = t.find(id);
        if (it == t.end()) fail("no table entry for " + id);
        return *nodes[static_cast<std::size_t>(it->second.back() - '1')];
    };

    // 1. Throughput of one pair.
    int nextId = 100000000;
    auto viaFront = [&]() -> Ends {
        const std::string id = std::to_string(nextId++);
        TcpClient host(frontPort[0]);
        host.send("HOST " + id + "\n");
        waitParked("parked " + id, 1);
        TcpClient viewer(frontPort[1]);
        viewer.send("VIEW " + id + "\n");
        if (viewer.readLine() != "OK\n" || host.readLine() != "GO\n") fail("pairing through the front end failed");
        return {std::move(viewer), std::move(host)};
    };
    auto viaNode = [&]() -> Ends {
        const std::string id = std::to_string(nextId++);
        RelayProcess& node = *nodes[0];
        TcpClient host(node.port());
        host.send(kHeader + "HOST " + id + "\n");
        node.waitFor("parked " + id);
        TcpClient viewer(node.port());
        viewer.send(kHeader + "VIEW " + id + "\n");
        if (viewer.readLine() != "OK\n" || host.readLine() != "GO\n") fail("pairing at the node failed");
        return {std::move(viewer), std::move(host)};
    };
    FakeRelay sink;
    const int socatPort = freePort();
    const pid_t socat = spawnLogged({"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork",
                                     "TCP:127.0.0.1:" + std::to_string(sink.port())},
                                    "/dev/null");
    auto viaSocat = [&]() -> Ends {
        for (int i = 0; i < 500; ++i) {
            try {
                TcpClient viewer(socatPort);
                auto host = sink.accept(std::chrono::seconds(5));
                if (host) return {std::move(viewer), std::move(*host)};
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ::kill(socat, SIGKILL);
        fail("socat did not start");
    };
    std::vector<double> front, node, socatRates;
    for (int r = 0; r < runs; ++r) {
        {
            Ends e = viaFront();
            front.push_back(transfer(e.viewer.fd(), e.host.fd(), total));
        }
        {
            Ends e = viaNode();
            node.push_back(transfer(e.viewer.fd(), e.host.fd(), total));
        }
        {
            Ends e = viaSocat();
            socatRates.push_back(transfer(e.viewer.fd(), e.host.fd(), total));
        }
    }
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);

    // 2. Parked connections: host k parks its six through front end k % 2.
    std::array<long, 2> frontRss0{}, frontRss1{};
    std::array<std::size_t, 2> frontFds0{}, frontFds1{};
    auto frontPid = [&](int f) { return fronts[static_cast<std::size_t>(f)]->pid(); };
    for (int f = 0; f < 2; ++f) {
        frontRss0[static_cast<std::size_t>(f)] = procStatus(frontPid(f), "VmRSS");
        frontFds0[static_cast<std::size_t>(f)] = static_cast<std::size_t>(openDescriptors(frontPid(f)));
    }
    const long slab0 = meminfoKiB("Slab");
    const std::size_t hostsCount = (parked + kPerId - 1) / kPerId;
    auto hostId = [](std::size_t k) { return std::to_string(200000000 + k); };
    std::vector<std::unique_ptr<TcpClient>> hosts;
    hosts.reserve(parked);
    const auto parkStart = Clock::now();
    for (std::size_t i = 0; i < parked; ++i) {
        const std::size_t k = i / kPerId;
        hosts.push_back(std::make_unique<TcpClient>(frontPort[k % 2]));
        hosts.back()->send("HOST " + hostId(k) + "\n");
    }
    waitParked("parked 2", static_cast<int>(parked));
    const double parkSecs = std::chrono::duration<double>(Clock::now() - parkStart).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long slab1 = meminfoKiB("Slab");
    for (int f = 0; f < 2; ++f) {
        frontRss1[static_cast<std::size_t>(f)] = procStatus(frontPid(f), "VmRSS");
        frontFds1[static_cast<std::size_t>(f)] = static_cast<std::size_t>(openDescriptors(frontPid(f)));
    }

    // 400 pairings over the whole set of IDs, alternating: through the
    // other front end than the host's, and at the node directly. Each takes
    // one of its ID's parked connections: with few IDs, fewer pairings.
    std::vector<double> frontUs, nodeUs;
    const std::size_t kPairings = std::max<std::size_t>(2, std::min<std::size_t>(400, hostsCount * (kPerId - 1)));
    for (std::size_t j = 0; j < kPairings; ++j) {
        const std::size_t k = j * (hostsCount - 1) / (kPairings - 1);
        const std::string id = hostId(k);
        const bool direct = j % 2 == 1;
        RelayProcess* target = direct ? &nodeOf(id) : nullptr;
        TcpClient v(direct ? target->port() : frontPort[1 - k % 2]);
        const auto start = Clock::now();
        v.send(direct ? kHeader + "VIEW " + id + "\n" : "VIEW " + id + "\n");
        const auto reply = v.readLine(std::chrono::seconds(10));
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (reply != "OK\n") fail("VIEW " + id + " was answered " + reply.value_or("(nothing)"));
        (direct ? nodeUs : frontUs).push_back(us);
    }

    const double mb = 1e6;
    std::printf("One pair, one way, %zu MiB per run, %d runs, median MB/s (10^6 bytes/s):\n", mib, runs);
    std::printf("  through HAProxy + node   %8.0f   (%.2fx the node alone, %.2fx socat)\n", median(front) / mb,
                median(front) / median(node), median(front) / median(socatRates));
    std::printf("  node alone (splice)      %8.0f   (%.2fx socat)\n", median(node) / mb, median(node) / median(socatRates));
    std::printf("  socat (defaults)         %8.0f\n", median(socatRates) / mb);
    std::printf("%zu parked connections (%zu per ID, %zu IDs, half through each front end), parked in %.2f s\n", parked,
                kPerId, hostsCount, parkSecs);
    std::printf("  VIEW -> OK through a front end: median %6.0f us, p95 %6.0f us  (%zu pairings)\n", median(frontUs),
                percentile(frontUs, 0.95), frontUs.size());
    std::printf("  VIEW -> OK at the node directly: median %6.0f us, p95 %6.0f us  (%zu pairings)\n", median(nodeUs),
                percentile(nodeUs, 0.95), nodeUs.size());
    for (int f = 0; f < 2; ++f) {
        const auto fs = static_cast<std::size_t>(f);
        const double perConn = static_cast<double>(frontRss1[fs] - frontRss0[fs]) * 1024.0 / (static_cast<double>(parked) / 2);
        std::printf("  front end %d: resident %ld -> %ld KiB (%.0f bytes per parked connection), descriptors %zu -> %zu\n", f + 1,
                    frontRss0[fs], frontRss1[fs], perConn, frontFds0[fs], frontFds1[fs]);
    }
    std::printf("  kernel slab (system-wide; four socket ends per parked connection): %.1f KiB per parked connection\n",
                static_cast<double>(slab1 - slab0) / static_cast<double>(parked));
    hosts.clear();
    return 0;
}
