// Silent viewers through the real morvask-relay against the real
// morvask-host, whose relay slots park with the keyed line (it keeps its
// machine key in a private keyring), while a viewer with the right password
// from another address tries every few seconds.
//
// Levels: silent viewers from 2, 8 and 64 addresses, five from each (as many
// as the relay lets one address hold with one ID's hosts), each asking again
// as soon as its connection ends (1 ms after a refusal). With 2 and 8 they
// come from real loopback addresses (127.0.0.10 on); with 64 the relay runs
// behind the shipped HAProxy front end (--proxy-from 127.0.0.1), which names
// each client's address in a PROXY v2 header, and everything (the host's
// slots too) goes through the front end. The visitor comes from
// 127.0.0.200: ten tries (--tries), one every three seconds, each one connection
// through the relay and a login; a try counts when the host admits it
// within ten seconds.
//
// Per level it prints the tries admitted within 10 s, their times (median,
// most), how the others ended; the host's peak threads, descriptors and
// resident memory next to the same when idle, and its CPU; what the silent
// viewers got (paired, greeted by the host, refused by the relay); the
// host's own count of connections it closed under its limits (its log).
// The reference is the host idle just before each level. Figures only.
//
// Usage: morvask_bench_host_relay_flood [--tries N (default 10)] [addresses per level ... (default 2 8 64)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/msg.h"
#include "tests/support/haproxy_process.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/process_sampler.h"
#include "tests/support/relay_process.h"
#include "tests/support/silent_viewers.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "röle-seli şifresi";
int tries = 10;  // the legitimate viewer's, per level
constexpr auto kTryEvery = 3s;
constexpr double kAdmitWithin = 10.0;  // seconds

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Try {
    bool ok = false;
    double seconds = 0;
    std::string how;
};

// One try from 127.0.0.200: one connection through the relay, one login.
Try visit(int relayPort, const std::string& id) {
    Try t;
    const auto t0 = Clock::now();
    try {
        auto v = test::TestViewer::viaRelayFrom("127.0.0.200", relayPort, id, 5);
        const auto outcome = v->login(kPassword, 20);
        t.seconds = seconds(Clock::now() - t0);
        if (outcome == test::TestViewer::Outcome::accepted) {
            t.ok = t.seconds <= kAdmitWithin;
            if (!t.ok) t.how = "admitted too late";
            v->send(Msg::bye);
        } else {
            t.how = outcome == test::TestViewer::Outcome::closed ? "closed during the handshake" : "refused";
        }
    } catch (const std::exception& e) {
        t.seconds = seconds(Clock::now() - t0);
        t.how = e.what();
    }
    return t;
}

// The numbers the host's summary lines give per reason, added up.
std::map<std::string, long> hostDrops(const std::string& output) {
    std::map<std::string, long> sum;
    static const std::regex part(R"(([^:,;]+?) (\d+)(?=,|;))");
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("kapatılan bağlantılar: ");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + 23);
        for (std::sregex_iterator it(rest.begin(), rest.end(), part), end; it != end; ++it)
        {
            std::string why = (*it)[1].str();
            why.erase(0, why.find_first_not_of(' '));
            sum[why] += std::atol((*it)[2].str().c_str());
        }
    }
    return sum;
}

struct Level {
    int addresses;
    int admitted = 0;
    std::vector<double> times;
    std::map<std::string, int> failures;
    int idleThreads = 0, idleFds = 0;
    long idleRss = 0;
    int threads = 0, fds = 0;
    long rss = 0;
    double cpu = 0, relayCpu = 0;
    long paired = 0, greeted = 0;
    std::map<std::string, long> refusals, drops;
};

bool runLevel(const std::string& display, int addresses, Level& L) {
    L.addresses = addresses;
    const bool front = addresses > 8;
    std::unique_ptr<test::RelayProcess> relay;
    std::unique_ptr<test::HaproxyProcess> haproxy;
    int port = 0;
    try {
        if (front) {
            relay = std::make_unique<test::RelayProcess>(std::vector<std::string>{"--proxy-from", "127.0.0.1"});
            const std::string node = "127.0.0.1:" + std::to_string(relay->port());
            port = test::freePort();
            haproxy = std::make_unique<test::HaproxyProcess>(
                "front1", std::map<std::string, std::string>{
                              {"MORVASK_MAXCONN", "4000"},
                              {"MORVASK_BIND", "127.0.0.1:" + std::to_string(port)},
                              {"MORVASK_PEER_FRONT1", "127.0.0.1:" + std::to_string(test::freePort())},
                              {"MORVASK_PEER_FRONT2", "127.0.0.1:" + std::to_string(test::freePort())},
                              {"MORVASK_NODE1", node},
                              {"MORVASK_NODE2", node},
                              {"MORVASK_NODE3", node},
                          });
        } else {
            relay = std::make_unique<test::RelayProcess>();
            port = relay->port();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    test::HostOptions o;
    o.display = display;
    o.password = kPassword;
    o.port = test::freePort();
    o.relayPort = port;
    o.keyring = true;
    test::HostProcess host(o);
    const auto idLine = host.waitLine("ID: ");
    std::smatch m;
    if (!idLine || !std::regex_match(*idLine, m, std::regex(R"(ID: (\d{3}) (\d{3}) (\d{3}))"))) {
        std::fprintf(stderr, "the host did not start:\n%s", host.output().c_str());
        return false;
    }
    const std::string id = m[1].str() + m[2].str() + m[3].str();
    if (!relay->waitFor("parked " + id, 6, 20s)) {
        std::fprintf(stderr, "the host's slots did not park:\n%s\n%s", relay->log().c_str(), host.output().c_str());
        return false;
    }
    if (relay->count("claimed " + id) != 1) std::fprintf(stderr, "note: the host's ID was not claimed (plain line)\n");
    std::this_thread::sleep_for(1s);
    L.idleThreads = host.threads();
    L.idleFds = host.descriptors();
    L.idleRss = test::procStatus(host.pid(), "VmRSS");

    std::vector<std::string> sources;
    for (int i = 0; i < addresses; ++i) sources.push_back("127.0.0." + std::to_string(10 + i));
    test::ProcessSampler sampler(host.pid());
    test::ProcessSampler relaySampler(relay->pid());
    {
        test::SilentViewers silent({port, id, sources, 5, 1ms});
        std::this_thread::sleep_for(3s);  // they hold what they can by now
        const auto start = Clock::now();
        std::vector<std::thread> visitors;
        std::vector<Try> results(static_cast<std::size_t>(tries));
        for (int i = 0; i < tries; ++i) {
            std::this_thread::sleep_until(start + i * kTryEvery);
            visitors.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = visit(port, id); });
        }
        for (auto& t : visitors) t.join();
        for (const auto& r : results) {
            if (r.ok) {
                ++L.admitted;
                L.times.push_back(r.seconds);
            } else {
                ++L.failures[r.how];
            }
        }
        std::sort(L.times.begin(), L.times.end());
        silent.stop();
        L.paired = silent.paired();
        L.greeted = silent.greeted();
        L.refusals = silent.refusals();
    }
    sampler.stop();
    relaySampler.stop();
    L.threads = sampler.maxThreads();
    L.fds = sampler.maxDescriptors();
    L.rss = sampler.maxResidentKiB();
    L.cpu = sampler.cpuShare();
    L.relayCpu = relaySampler.cpuShare();
    std::this_thread::sleep_for(1500ms);  // the last summary line
    L.drops = hostDrops(host.output());
    if (host.stop() != 0) std::fprintf(stderr, "the host did not stop cleanly:\n%s", host.output().c_str());
    return true;
}

std::string join(const std::map<std::string, long>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += (out.empty() ? "" : "; ") + k + " " + std::to_string(v);
    return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> levels{2, 8, 64};
    int first = 1;
    if (argc > 2 && std::string(argv[1]) == "--tries") {
        tries = std::max(1, std::min(100, std::atoi(argv[2])));
        first = 3;
    }
    if (argc > first) {
        levels.clear();
        for (int i = first; i < argc; ++i) levels.push_back(std::max(1, std::min(180, std::atoi(argv[i]))));
    }
    test::raiseFileLimit();
    test::Xvfb xvfb("1024x768");
    std::vector<Level> rows;
    for (const int n : levels) {
        Level L;
        if (!runLevel(xvfb.display(), n, L)) return 1;
        std::printf("%d addresses x 5 silent viewers%s: admitted within %.0f s in %d of %d tries (median %.2f s, most "
                    "%.2f s); host idle %d threads, %d descriptors, %ld KiB; under the flood at most %d threads, %d "
                    "descriptors, %ld KiB (x%.2f), CPU %.0f %% of a core; relay CPU %.0f %%; silent viewers paired "
                    "%ld, greeted by the host %ld, relay's refusals: %s; host closed unevaluated: %s\n",
                    n, n > 8 ? " (through HAProxy, PROXY v2)" : "", kAdmitWithin, L.admitted, tries,
                    L.times.empty() ? -1.0 : L.times[L.times.size() / 2], L.times.empty() ? -1.0 : L.times.back(),
                    L.idleThreads, L.idleFds, L.idleRss, L.threads, L.fds, L.rss,
                    L.idleRss > 0 ? double(L.rss) / double(L.idleRss) : 0.0, L.cpu * 100, L.relayCpu * 100, L.paired,
                    L.greeted, join(L.refusals).c_str(), join(L.drops).c_str());
        for (const auto& [how, k] : L.failures) std::printf("    try failed %dx: %s\n", k, how.c_str());
        std::fflush(stdout);
        rows.push_back(L);
    }
    std::printf("\n| addresses | admitted within 10 s | median / most (s) | host threads idle / peak | descriptors idle / "
                "peak | resident KiB idle / peak | host CPU | silent viewers paired |\n|---|---|---|---|---|---|---|---|\n");
    for (const auto& L : rows)
        std::printf("| %d | %d / %d | %.2f / %.2f | %d / %d | %d / %d | %ld / %ld | %.0f %% | %ld |\n", L.addresses,
                    L.admitted, tries, L.times.empty() ? -1.0 : L.times[L.times.size() / 2],
                    L.times.empty() ? -1.0 : L.times.back(), L.idleThreads, L.threads, L.idleFds, L.fds, L.idleRss,
                    L.rss, L.cpu * 100, L.paired);
    return 0;
}
