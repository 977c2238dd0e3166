#pragma once
// The record of failed password attempts in the program's log (category
// "attempts", core/log.h), or in a sink given by tests and benchmarks, which
// then gets each line as "<UTC time> morvask: <text>": one line per
// evaluated failure with the time (UTC), the source
// address and whether it came directly or through the relay; attempts
// refused by the budget without evaluation are summed into at most one line
// a second, and so are connections closed under the intake's limits before
// any proof was evaluated (by reason; written by tick(), which the intake
// calls about once a second). No line ever holds a password or a proof.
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

    // Why a connection was closed unevaluated under the intake's limits.
    enum class Drop {
        overBudget,   // its source could not be evaluated now: closed at the door
        sourceFull,   // too many of its source waited for their first answer
        doorFull,     // too many waited in all, and its source had its share
        noAnswer,     // no first answer in time
        noThread,     // no intake thread to be had
        waitedTooLong,  // its turn for evaluation did not come in time
        blocked,      // an address whose new connections the kernel drops for a second
        kinds
    };
    void dropped(Drop why, const std::string& source, bool viaRelay);
    // Writes the sum of what was dropped since the last such line, when
    // something was and a second has passed since.
    void tick();

    // "2026-12-16 16:40:02Z"
    static std::string utcNow();

private:
    void write(const std::string& text);

    Sink sink_;
    std::mutex m_;
    std::chrono::steady_clock::time_point lastRefusedLine_{};
    long refusedSince_ = 0;
    std::chrono::steady_clock::time_point lastDropLine_{};
    long dropped_[static_cast<int>(Drop::kinds)] = {};
    std::string lastDropped_;  // the source of the last one, as the line names it
};

}  // namespace morvask
