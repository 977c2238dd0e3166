#pragma once
// Refusals under the relay's limits, logged without flooding the log: the
// first of each kind in a second is logged in full as it happens, the rest
// are counted and summed into one line at most once a second. The relay's
// loop thread only; times are steady milliseconds passed in.
#include <array>
#include <cstdint>
#include <string>

namespace morvask::relay {

class RefusalTally {
public:
    enum class Kind { offline, tooManyConnections, tooManyParked, full, tooManyViewers, slowDown, claimRefused, busy, count };

    // Whether this refusal is to be logged in full (the first of its kind in
    // the current second); otherwise it is counted.
    bool note(Kind k, const std::string& who, std::int64_t now);
    // The summary line of what was counted, when a second has passed since
    // the counting began and something was; empty otherwise (then nothing
    // is reset).
    std::string summary(std::int64_t now);
    // When summary() may next have something to say; -1: nothing counted.
    std::int64_t due() const { return counted_ ? since_ + 1000 : -1; }

private:
    std::int64_t since_ = -1;  // start of the current second
    std::array<bool, static_cast<std::size_t>(Kind::count)> logged_{};
    std::array<std::uint64_t, static_cast<std::size_t>(Kind::count)> counts_{};
    bool counted_ = false;
    std::string lastWho_;
};

}  // namespace morvask::relay
