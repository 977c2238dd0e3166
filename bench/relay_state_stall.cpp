// Whether writing the ID claims' state file holds up the relay's event loop:
// morvask-relay with a state file of a million claims, a new claim made
// every 1.5 s (each makes the relay write the whole file again, within a
// second), while one pair moves bytes one way and a viewer
// pairs with a freshly parked host every 20 ms (the stream paced at about
// 64 MB/s, so that the two cores have time left and what is measured is the
// relay's loop rather than the scheduler). Next to the same on a relay
// without a state file, in the same run (the reference).
//
// It prints, for both, VIEW -> OK (median, 99th percentile, most), the
// bytes moved per 100 ms window (median, least) and the longest gap in the
// stream seen by its receiver; for the one with the file, how many times
// the file was replaced during the measurement and how long the relay took
// to load it. A gap or a VIEW -> OK much longer than the reference's means
// the loop waited.
//
// Usage: [MORVASK_STATE_DIR=dir] relay_state_stall [claims in the file, default 1000000] [seconds, default 15]
// (the state file goes to a temporary folder, or to MORVASK_STATE_DIR; the
// relay's log always to /tmp)
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/claim_proof.h"
#include "core/machine_key.h"
#include "tests/support/relay_claim_client.h"
#include "tests/support/relay_process.h"
#include "tests/support/tcp_client.h"
#include "tests/support/temp_dir.h"

using namespace morvask;
using namespace morvask::test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double at(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Figures {
    std::vector<double> viewMs;
    std::vector<double> windowMB;  // MB moved per 100 ms window
    double longestGapMs = 0;
    int fileWrites = 0;
};

// A state file of n claims with random keys, last used now.
void writeStateFile(const std::string& path, std::size_t n) {
    std::ofstream out(path);
    std::mt19937_64 rng(7);
    const long long now = static_cast<long long>(std::time(nullptr));
    PublicKey key{};
    for (std::size_t i = 0; i < n; ++i) {
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        out << 100000000 + i << ' ' << base64(key) << ' ' << now << '\n';
    }
}

Figures measure(RelayProcess& relay, const std::string& stateFile, std::chrono::seconds length) {
    Figures f;
    // The stream: a plain host and its viewer, bytes from the host.
    TcpClient host(relay.port());
    host.send("HOST 987654321\n");
    relay.waitFor("parked 987654321");
    TcpClient viewer(relay.port());
    viewer.send("VIEW 987654321\n");
    if (viewer.readLine() != "OK\n" || host.readLine() != "GO\n") {
        std::fprintf(stderr, "no stream pairing:\n%s", relay.log().c_str());
        std::exit(1);
    }
    std::atomic<bool> stop{false};
    // Paced at about 64 MB/s, so that the machine has time left and a gap
    // in the stream is the relay's, not the scheduler's.
    std::thread sender([&] {
        const std::string chunk(1 << 16, 'x');
        auto next = Clock::now();
        while (!stop && host.send(chunk)) {
            next += 1ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::thread receiver([&] {
        auto windowStart = Clock::now();
        auto last = Clock::now();
        std::size_t inWindow = 0;
        while (!stop) {
            const std::string got = viewer.read(1 << 16, 200ms);
            const auto now = Clock::now();
            if (!got.empty()) {
                f.longestGapMs = std::max(f.longestGapMs, ms(now - last));
                last = now;
                inWindow += got.size();
            }
            if (now - windowStart >= 100ms) {
                f.windowMB.push_back(static_cast<double>(inWindow) / 1e6);
                inWindow = 0;
                windowStart = now;
            }
        }
    });
    // New claims, each a full write of the state file.
    std::thread claimer([&] {
        int n = 0;
        while (!stop) {
            const auto key = MachineKey::generate();
            const std::string id = std::to_string(300000000 + n++);
            TcpClient c(relay.port(), "127.0.0.9");
            if (claimId(c, id, *key)) relay.waitFor("claimed " + id, 1, 2s);
            for (int i = 0; i < 30 && !stop; ++i) std::this_thread::sleep_for(50ms);
        }
    });
    std::thread files([&] {
        timespec last{};
        while (!stop && !stateFile.empty()) {
            struct stat st{};
            if (::stat(stateFile.c_str(), &st) == 0 &&
                (st.st_mtim.tv_sec != last.tv_sec || st.st_mtim.tv_nsec != last.tv_nsec)) {
                if (last.tv_sec != 0) ++f.fileWrites;
                last = st.st_mtim;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Pairings with fresh hosts, one every 20 ms, from 127.0.0.2.
    const auto end = Clock::now() + length;
    for (int i = 0; Clock::now() < end; ++i) {
        const std::string id = std::to_string(200000000 + i);
        TcpClient h(relay.port(), "127.0.0.3");
        h.send("HOST " + id + "\n");
        relay.waitFor("parked " + id, 1, 2s);
        TcpClient v(relay.port(), "127.0.0.2");
        const auto t0 = Clock::now();
        v.send("VIEW " + id + "\n");
        if (v.readLine(5s) == "OK\n") f.viewMs.push_back(ms(Clock::now() - t0));
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    host.close();
    viewer.close();
    sender.join();
    receiver.join();
    claimer.join();
    files.join();
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%s: VIEW -> OK median %.2f ms, p99 %.2f ms, most %.2f ms (%zu pairings); stream %.0f MB/s median, "
                "least %.1f MB in a 100 ms window, longest gap %.1f ms",
                what, at(f.viewMs, 0.5), at(f.viewMs, 0.99), at(f.viewMs, 1.0), f.viewMs.size(), at(f.windowMB, 0.5) * 10,
                at(f.windowMB, 0.0), f.longestGapMs);
    if (f.fileWrites) std::printf("; state file replaced %d times meanwhile", f.fileWrites);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t claims = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const auto length = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 15);
    // MORVASK_STATE_DIR: where the state file goes (another disk, tmpfs).
    TempDir dir;
    const char* stateDir = std::getenv("MORVASK_STATE_DIR");
    const std::string state = (stateDir && *stateDir ? std::string(stateDir) : dir.path()) + "/morvask-stall-claims";
    writeStateFile(state, claims);
    // The pairings come from one address: no cap on how fast.
    const std::vector<std::string> common{"--pairings-per-source", "0", "--claims-per-source", "0",
                                          "--max-claims", std::to_string(claims + 100000)};
    Figures withFile, without;
    {
        RelayProcess reference(common);
        without = measure(reference, "", length);
    }
    {
        const auto t0 = Clock::now();
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--state", state});
        std::unique_ptr<RelayProcess> relay;
        for (int i = 0; i < 3 && !relay; ++i) {  // loading a large file may take longer than RelayProcess waits
            try {
                relay = std::make_unique<RelayProcess>(args);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
        }
        if (!relay) return 1;
        std::printf("the relay loaded %zu claims and listened %.1f s after it started\n", claims, ms(Clock::now() - t0) / 1000);
        withFile = measure(*relay, state, length);
    }
    std::remove(state.c_str());
    print("without a state file (reference)", without);
    print(("with a state file of " + std::to_string(claims) + " claims").c_str(), withFile);
    std::printf("most VIEW -> OK with the file / without: %.2f; longest stream gap with / without: %.2f\n",
                at(withFile.viewMs, 1.0) / std::max(0.001, at(without.viewMs, 1.0)),
                withFile.longestGapMs / std::max(0.001, without.longestGapMs));
    return 0;
}
