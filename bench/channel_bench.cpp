// Throughput of SecureChannel::send + receive over loopback TCP, next to the
// cryptographic limit measured in the same run with `openssl speed`.
//
// Each record costs one AES-256-CBC pass and one HMAC-SHA-256 pass on each
// side. Sender and receiver run on two threads at once, so the limit is one
// side's work: bytes / (bytes/aes + bytes/hmac), with the AES encryption and
// HMAC rates `openssl speed` reports for blocks of the payload's size.
//
// It also reports what one record costs in CPU time against that work; this
// figure does not depend on how busy the machine is (`openssl speed` divides
// by CPU time as well).
//
// Usage: channel_bench [seconds per measurement, default 2] [rounds, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "net/listener.h"
#include "net/sock.h"

using namespace morvask;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes per second that `openssl speed -mr` reports for one block size.
double opensslRate(const std::string& what, std::size_t bytes, int seconds) {
    const std::string cmd = "openssl speed -mr -seconds " + std::to_string(seconds) + " -bytes " +
                            std::to_string(bytes) + " " + what + " 2>/dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (s.rfind("+F:", 0) != 0) continue;
        const std::size_t colon = s.rfind(':');
        rate = std::strtod(s.c_str() + colon + 1, nullptr);
    }
    ::pclose(f);
    return rate;
}

struct Result {
    double recordsPerSec;
    double bytesPerSec;     // payload bytes
    double cpuPerRecord;    // seconds of this process's CPU time (both threads, user + system)
};

double cpuNow() {
    timespec ts;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Result measure(std::size_t payloadSize, double seconds) {
    Listener l;
    if (!l.start(0)) std::exit(1);
    auto acc = std::async(std::launch::async, [&] { return l.accept(); });
    auto a = Sock::connect("127.0.0.1", l.port(), 5);
    auto b = acc.get()->sock;
    l.stop();
    SecureChannel tx(a), rx(b);
    const Bytes enc(32, 7), mac(32, 9);
    tx.setKeys(enc, mac);
    rx.setKeys(enc, mac);

    const Bytes payload(payloadSize, 0x42);
    constexpr std::uint8_t kData = 1, kStop = 2;
    std::thread sender([&] {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        std::uint64_t n = 0;
        while ((n++ & 15) != 0 || Clock::now() < end) tx.send(kData, payload);
        tx.send(kStop, Bytes{});
    });
    // The first record starts the clock, so connection set-up is not counted.
    rx.receive();
    const auto start = Clock::now();
    const double cpuStart = cpuNow();
    std::uint64_t records = 0;
    while (rx.receive().type == kData) ++records;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuNow() - cpuStart;
    sender.join();
    a->close();
    b->close();
    return {records / took, records * static_cast<double>(payloadSize) / took, cpu / static_cast<double>(records)};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int refSeconds = std::max(1, static_cast<int>(seconds));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("best of %d rounds of %.1f s each, ours and the references alternating\n\n", rounds, seconds);
    std::printf("%-8s %10s %8s | %9s %9s %9s | %6s | %9s %9s %6s\n", "payload", "records/s", "MB/s", "aes MB/s",
                "hmac MB/s", "limit", "ratio", "cpu us", "crypto us", "cost");
    for (std::size_t size : {std::size_t(1024), std::size_t(200 * 1024)}) {
        // The machine may be shared: alternate the measurements and keep
        // the best of each, so a busy moment does not favour either side.
        Result best{0, 0, 0};
        double cpu = 1e9, aes = 0, hmac = 0;
        for (int round = 0; round < rounds; ++round) {
            const Result r = measure(size, seconds);
            if (r.bytesPerSec > best.bytesPerSec) best = r;
            cpu = std::min(cpu, r.cpuPerRecord);
            aes = std::max(aes, opensslRate("-evp aes-256-cbc", size, refSeconds));
            hmac = std::max(hmac, opensslRate("-hmac sha256", size, refSeconds));
        }
        const double limit = (aes > 0 && hmac > 0) ? 1.0 / (1.0 / aes + 1.0 / hmac) : 0;
        // The cryptographic work of one record, both sides together.
        const double crypto = limit > 0 ? 2.0 * static_cast<double>(size) / limit : 0;
        std::printf("%-8zu %10.0f %8.1f | %9.1f %9.1f %9.1f | %6.2f | %9.2f %9.2f %6.2f\n", size,
                    best.recordsPerSec, best.bytesPerSec / 1e6, aes / 1e6, hmac / 1e6, limit / 1e6,
                    limit > 0 ? best.bytesPerSec / limit : 0.0, cpu * 1e6, crypto * 1e6,
                    crypto > 0 ? cpu / crypto : 0.0);
    }
    std::printf("\nratio = our payload throughput / cryptographic limit of one side (1.0 = crypto-bound);\n"
                "limit = 1 / (1/aes + 1/hmac), the rates of `openssl speed` for blocks of the payload's size.\n"
                "cost  = CPU time of one record (sender + receiver, system calls included)\n"
                "        / its cryptographic work (one AES and one HMAC pass on each side).\n");
    return 0;
}
