/*
 * Thins out repeated refusals between two calls of the owner's loop. note() logs the first of a
 * kind and counts the rest, and summary() turns the counts into one line and starts the next
 * second.
 */
#include "relay/refusal_tally.h"

namespace morvask::relay {

namespace {

// Looked up by a Kind's value in summary(), so the order must follow the enum.
constexpr const char* kNames[] = {
    "no host waiting",        // offline
    "too many connections",   // tooManyConnections
    "too many parked",        // tooManyParked
    "ID full",                // full
    "too many viewers",       // tooManyViewers
    "pairing too fast",       // slowDown
    "claim refused",          // claimRefused
    "busy",                   // busy
};

}  // namespace

bool RefusalTally::note(Kind k, const std::string& who, std::int64_t now) {
    if (since_ < 0 || now - since_ >= 1000) {
        // Pending counts hold the window open past its second: with a start at 0, a repeat at 1200
        // ms is still counted, and summary() then reports it.
        if (!counted_) {
            since_ = now;
            logged_.fill(false);
        }
    }
    const auto i = static_cast<std::size_t>(k);
    if (!logged_[i]) {
        logged_[i] = true;
        return true;
    }
    ++counts_[i];
    counted_ = true;
    lastWho_ = who;
    return false;
}

std::string RefusalTally::summary(std::int64_t now) {
    if (!counted_ || now - since_ < 1000) return {};
    std::string parts;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (!counts_[i]) continue;
        parts += (parts.empty() ? "" : ", ") + std::to_string(counts_[i]) + " " + kNames[i];
        total += counts_[i];
    }
    counts_.fill(0);
    counted_ = false;
    since_ = now;
    logged_.fill(false);
    return "refused " + std::to_string(total) + " more under the limits since the last such line (" + parts +
           "); the last from " + lastWho_;
}

}  // namespace morvask::relay
