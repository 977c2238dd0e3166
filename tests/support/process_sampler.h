#pragma once
// Samples another process's threads, open descriptors and resident memory
// every 20 ms on a thread of its own, keeping the peaks, and its CPU time
// over the whole sampling, for benchmarks that put a program under load.
// Stopped and joined by stop() or the destructor.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/proc_stats.h"

namespace morvask::test {

class ProcessSampler {
public:
    explicit ProcessSampler(pid_t pid)
        : pid_(pid), cpu0_(cpuSeconds(pid)), t0_(std::chrono::steady_clock::now()), t_([this] { loop(); }) {}
    ~ProcessSampler() { stop(); }
    ProcessSampler(const ProcessSampler&) = delete;
    ProcessSampler& operator=(const ProcessSampler&) = delete;

    void stop() {
        if (stop_.exchange(true)) return;
        t_.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        cpu_ = wall > 0 ? (cpuSeconds(pid_) - cpu0_) / wall : 0;
    }
    int maxThreads() const { return maxThreads_; }
    int maxDescriptors() const { return maxFds_; }
    long maxResidentKiB() const { return maxRss_; }
    double cpuShare() const { return cpu_; }  // of one core, while sampled (after stop)

private:
    void loop() {
        while (!stop_) {
            maxThreads_ = std::max(maxThreads_.load(), static_cast<int>(procStatus(pid_, "Threads")));
            maxFds_ = std::max(maxFds_.load(), openDescriptors(pid_));
            maxRss_ = std::max(maxRss_.load(), procStatus(pid_, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const pid_t pid_;
    const double cpu0_;
    const std::chrono::steady_clock::time_point t0_;
    std::atomic<bool> stop_{false};
    std::atomic<int> maxThreads_{0}, maxFds_{0};
    std::atomic<long> maxRss_{0};
    double cpu_ = 0;
    std::thread t_;
};

}  // namespace morvask::test
