// What a claimed park costs the relay next to a plain one: the relay's own
// CPU time (from /proc/<pid>/stat) for parking N hosts with the plain line
// and N with the keyed line, challenge and signature; the signature check
// alone measured in this process as the reference; and VIEW -> OK with
// claimed hosts parked.
//
// Usage: relay_claimed [hosts per kind (default 3000)] [rounds (default 3)]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/claim_proof.h"
#include "core/machine_key.h"
#include "tests/support/proc_stats.h"
#include "tests/support/relay_claim_client.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

using namespace morvask;
using namespace morvask::test;
using Clock = std::chrono::steady_clock;

namespace {

// The relay's user + system CPU time in microseconds.
double cpuUs(pid_t pid) { return cpuSeconds(pid) * 1e6; }

std::string idOf(int base, std::size_t host) { return std::to_string(base + static_cast<int>(host)); }
std::string sourceOf(std::size_t host) { return "127.0.0." + std::to_string(2 + host / 500); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    raiseFileLimit();

    // Keys and their proofs are made before the clock runs: the host's
    // signing is not the relay's cost.
    std::vector<std::shared_ptr<const MachineKey>> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(MachineKey::generate());

    // Reference: the signature check alone, in this process.
    double verifyUs = 0;
    {
        const Challenge ch{9};
        std::vector<Signature> sigs;
        for (std::size_t i = 0; i < n; ++i) sigs.push_back(keys[i]->proveClaim(ch, idOf(400000000, i)));
        const auto t = Clock::now();
        std::size_t good = 0;
        for (std::size_t i = 0; i < n; ++i) good += verifyClaim(keys[i]->publicKey(), ch, idOf(400000000, i), sigs[i]);
        verifyUs = std::chrono::duration<double, std::micro>(Clock::now() - t).count() / static_cast<double>(n);
        if (good != n) return std::fprintf(stderr, "verification failed\n"), 1;
    }

    std::vector<double> plainUs, claimedUs, plainPairUs, claimedPairUs;
    for (int r = 0; r < rounds; ++r) {
        // Thousands of new claims from a few addresses: no cap per source here.
        RelayProcess relay({"--claims-per-source", "0"});
        const int plainBase = 500000000 + r * 2 * static_cast<int>(n);
        const int keyedBase = plainBase + static_cast<int>(n);
        std::vector<std::unique_ptr<TcpClient>> hosts;
        hosts.reserve(2 * n);

        double c0 = cpuUs(relay.pid());
        for (std::size_t i = 0; i < n; ++i) {
            hosts.push_back(std::make_unique<TcpClient>(relay.port(), sourceOf(i)));
            hosts.back()->send("HOST " + idOf(plainBase, i) + "\n");
        }
        if (!relay.waitFor("parked 5", static_cast<int>(n), std::chrono::seconds(120)))
            return std::fprintf(stderr, "plain hosts did not park\n"), 1;
        double c1 = cpuUs(relay.pid());
        plainUs.push_back((c1 - c0) / static_cast<double>(n));

        // Keyed: the line, the challenge, the signature. Lines are sent in
        // waves so that the relay works on many at once, as with the plain ones.
        c0 = cpuUs(relay.pid());
        const std::size_t first = hosts.size();
        for (std::size_t i = 0; i < n; ++i) {
            hosts.push_back(std::make_unique<TcpClient>(relay.port(), sourceOf(i)));
            hosts.back()->send(keyedHostLine(idOf(keyedBase, i), keys[i]->publicKey()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto ch = readChallenge(*hosts[first + i]);
            if (!ch) return std::fprintf(stderr, "no challenge\n"), 1;
            hosts[first + i]->send(signatureLine(keys[i]->proveClaim(*ch, idOf(keyedBase, i))));
        }
        if (!relay.waitFor("parked 5", static_cast<int>(2 * n), std::chrono::seconds(120)))
            return std::fprintf(stderr, "claimed hosts did not park\n"), 1;
        c1 = cpuUs(relay.pid());
        claimedUs.push_back((c1 - c0) / static_cast<double>(n));

        // VIEW -> OK for 50 plain and 50 claimed hosts, alternately.
        for (std::size_t k = 0; k < 50; ++k) {
            for (int keyed = 0; keyed < 2; ++keyed) {
                const std::size_t host = k * (n - 1) / 49;
                TcpClient v(relay.port());
                const auto t = Clock::now();
                v.send("VIEW " + idOf(keyed ? keyedBase : plainBase, host) + "\n");
                if (v.readLine() != "OK\n") return std::fprintf(stderr, "no pairing\n"), 1;
                (keyed ? claimedPairUs : plainPairUs)
                    .push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            }
        }
    }

    std::printf("Claimed parks in morvask-relay: %zu plain and %zu claimed hosts, %d rounds\n", n, n, rounds);
    std::printf("  relay CPU per plain park:    %6.1f us (median of rounds; each round:", median(plainUs));
    for (double v : plainUs) std::printf(" %.1f", v);
    std::printf(")\n  relay CPU per claimed park:  %6.1f us (", median(claimedUs));
    for (double v : claimedUs) std::printf(" %.1f", v);
    std::printf(")\n  extra per claimed park:      %6.1f us;  signature check alone in this process: %.1f us"
                " -> extra / check = %.2f\n",
                median(claimedUs) - median(plainUs), verifyUs, (median(claimedUs) - median(plainUs)) / verifyUs);
    std::printf("  VIEW -> OK median: plain host %.0f us, claimed host %.0f us\n", median(plainPairUs),
                median(claimedPairUs));
    return 0;
}
