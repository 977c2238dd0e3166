// How many parked host connections morvask-relay holds, what each costs,
// and whether pairing stays immediate with all of them waiting.
//
// Usage: relay_parked [connections (default 10000)]
// Parks the connections as hosts of six connections per ID (as the program
// does), then reads the relay's resident memory from /proc/<pid>/status and
// the kernel's slab memory from /proc/meminfo, and times VIEW -> OK round
// trips against an empty relay and against the full one.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proc_stats.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"

using namespace morvask::test;
using Clock = std::chrono::steady_clock;

namespace {

std::string hostId(std::size_t host) { return std::to_string(200000000 + host); }

// Whether one of the count connections from first on receives "GO" within
// five seconds; a connection that receives anything else is not one.
bool toldGo(std::vector<std::unique_ptr<TcpClient>>& hosts, std::size_t first, std::size_t count) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    std::vector<bool> heard(count, false);
    while (Clock::now() < end)
        for (std::size_t j = 0; j < count && first + j < hosts.size(); ++j)
            if (!heard[j] && !hosts[first + j]->quiet(std::chrono::milliseconds(2))) {
                if (hosts[first + j]->readLine() == "GO\n") return true;
                heard[j] = true;
            }
    return false;
}

// VIEW -> OK round trips in microseconds, one viewer after another, each for
// one of ids; checks that the parked host of that ID got GO.
std::vector<double> pairingTimes(RelayProcess& relay, const std::vector<std::string>& ids,
                                 std::vector<std::unique_ptr<TcpClient>>* hosts, std::size_t perId) {
    std::vector<double> us;
    std::size_t i = 0;
    for (const std::string& id : ids) {
        TcpClient v(relay.port());
        const auto start = Clock::now();
        v.send("VIEW " + id + "\n");
        const auto reply = v.readLine();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (reply != "OK\n") {
            std::fprintf(stderr, "VIEW %s was answered %s\n", id.c_str(), reply ? reply->c_str() : "(nothing)");
            std::exit(1);
        }
        if (hosts) {
            // One of that ID's parked connections is told GO: the oldest the
            // relay parked, which need not be the first this program opened
            // (the relay reads the connections' lines in the order the
            // kernel reports them).
            const std::size_t host = static_cast<std::size_t>(std::atol(id.c_str()) - 200000000);
            if (!toldGo(*hosts, host * perId, perId)) {
                std::fprintf(stderr, "no parked connection of host %s was told GO; the relay's log:\n%s", id.c_str(),
                             relay.log().c_str());
                std::exit(1);
            }
        }
        ++i;
    }
    std::sort(us.begin(), us.end());
    return us;
}

void printTimes(const char* what, const std::vector<double>& us) {
    std::printf("  %-34s median %7.0f us   max %7.0f us   (%zu pairings)\n", what, us[us.size() / 2], us.back(), us.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    constexpr std::size_t kPerId = 6;
    const rlim_t files = raiseFileLimit();
    if (files < n + 200) {
        std::fprintf(stderr, "open-file limit %lu is too low for %zu connections\n", static_cast<unsigned long>(files), n);
        return 1;
    }

    RelayProcess relay;
    // Warm up allocator and code paths, and time pairing on an empty relay.
    std::vector<std::string> warmIds;
    std::vector<std::unique_ptr<TcpClient>> warmHosts;
    for (int i = 0; i < 50; ++i) {
        warmHosts.push_back(std::make_unique<TcpClient>(relay.port()));
        warmIds.push_back(std::to_string(100000000 + i));
        warmHosts.back()->send("HOST " + warmIds.back() + "\n");
    }
    relay.waitFor("parked 1", 50);
    const std::vector<double> emptyTimes = pairingTimes(relay, warmIds, nullptr, 0);
    warmHosts.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const long rss0 = procStatus(relay.pid(), "VmRSS");
    const long slab0 = meminfoKiB("Slab");
    const std::size_t fds0 = static_cast<std::size_t>(openDescriptors(relay.pid()));

    const auto start = Clock::now();
    std::vector<std::unique_ptr<TcpClient>> hosts;
    hosts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // As many hosts behind one address as an office might have, well
        // under the relay's cap of connections per source.
        hosts.push_back(std::make_unique<TcpClient>(relay.port(), "127.0.0." + std::to_string(2 + i / (150 * kPerId))));
        hosts.back()->send("HOST " + hostId(i / kPerId) + "\n");
    }
    if (!relay.waitFor("parked 2", static_cast<int>(n), std::chrono::seconds(60))) {
        std::fprintf(stderr, "only %d of %zu connections parked\n", relay.count("parked 2"), n);
        return 1;
    }
    const double parkSecs = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss1 = procStatus(relay.pid(), "VmRSS");
    const long slab1 = meminfoKiB("Slab");
    const std::size_t fds1 = static_cast<std::size_t>(openDescriptors(relay.pid()));

    // Pair up to 50 hosts spread over the whole set of IDs, each once.
    std::vector<std::string> ids;
    const std::size_t hostsCount = (n + kPerId - 1) / kPerId;
    const std::size_t pairings = std::min<std::size_t>(50, hostsCount);
    for (std::size_t k = 0; k < pairings; ++k)
        ids.push_back(hostId(pairings > 1 ? k * (hostsCount - 1) / (pairings - 1) : 0));
    const std::vector<double> fullTimes = pairingTimes(relay, ids, &hosts, kPerId);
    relay.stop();

    const double perConnRss = static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(n);
    const double perPairSlab = static_cast<double>(slab1 - slab0) * 1024.0 / static_cast<double>(n);
    std::printf("Parked host connections in morvask-relay: %zu (%zu per ID, %zu IDs), parked in %.2f s\n", n, kPerId,
                hostsCount, parkSecs);
    std::printf("  relay descriptors open: %zu before, %zu after\n", fds0, fds1);
    std::printf("  relay resident memory:  %ld KiB before, %ld KiB after -> %.0f bytes per parked connection\n", rss0,
                rss1, perConnRss);
    std::printf("  kernel slab (system-wide, both ends of each connection, other activity included):\n");
    std::printf("                          %ld KiB before, %ld KiB after -> %.0f bytes per connection (%.0f per end)\n",
                slab0, slab1, perPairSlab, perPairSlab / 2);
    std::printf("  relay memory per parked connection, user + its kernel end: about %.1f KiB (target under 16 KiB)\n",
                (perConnRss + perPairSlab / 2) / 1024.0);
    printTimes("VIEW -> OK, empty relay:", emptyTimes);
    printTimes(("VIEW -> OK, " + std::to_string(n) + " parked:").c_str(), fullTimes);
    return 0;
}
