#pragma once
// The record of failed password attempts on standard error (or a sink given
// by tests): one line per evaluated failure with the time (UTC), the source
// address and whether it came directly or through the relay; attempts
// refused by the budget without evaluation are summed into at most one line
// a second. No line ever holds a password or a proof.
//
// Thread-safe.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace morvask {

class AttemptLog {
public:
    using Sink = std::function<void(const std::string& line)>;
    explicit AttemptLog(Sink sink = {});

    void failed(const std::string& source, bool viaRelay);
    void refused(const std::string& source, bool viaRelay);

    // "2026-12-16 16:40:02Z"
    static std::string utcNow();

private:
    void write(const std::string& line);

    Sink sink_;
    std::mutex m_;
    std::chrono::steady_clock::time_point lastRefusedLine_{};
    long refusedSince_ = 0;
};

}  // namespace morvask
