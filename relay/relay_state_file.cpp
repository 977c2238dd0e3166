// The ID claims' state file: read at start (a first start writes an empty
// one, so that a file that cannot be written stops the relay before it takes
// claims it cannot keep), new and dropped claims written soon after, a
// refreshed last use within the hour, lapsed claims looked for hourly. The
// writes happen on the loop's thread between batches of events; see
// relay/relay.h and relay/claims.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "relay/relay.h"
#include "relay/relay_io.h"

namespace morvask::relay {

namespace {

// A new claim reaches the state file within this time (several claims in
// that time are written together); a refreshed last use within an hour.
constexpr std::int64_t kClaimSaveSpacingMs = 1000;
constexpr std::int64_t kClaimRefreshSaveMs = 3600'000;
// Lapsed claims are looked for this often.
constexpr std::int64_t kClaimSweepMs = 3600'000;

}  // namespace

bool Relay::loadClaims() {
    sweepAt_ = nowMs() + kClaimSweepMs;
    if (opt_.stateFile.empty()) {
        claimsNote_ = "ID claims in memory only (no --state file)";
        return true;
    }
    struct stat st{};
    const bool firstStart = ::stat(opt_.stateFile.c_str(), &st) != 0 && errno == ENOENT;
    const Claims::Loaded r = claims_.load(opt_.stateFile, wallSeconds());
    if (!r.ok) {
        logLine("error: cannot read the state file " + opt_.stateFile + ": " + r.problem);
        return false;
    }
    // Better to refuse to start than to take claims that cannot be kept.
    std::string problem;
    if (firstStart && !claims_.save(opt_.stateFile, &problem)) {
        logLine("error: cannot write the state file: " + problem);
        return false;
    }
    claimsNote_ = "loaded " + std::to_string(r.claims) + " ID claims from " + opt_.stateFile +
                  (r.lapsed ? " (" + std::to_string(r.lapsed) + " lapsed)" : "");
    if (r.lapsed) claimsChanged(true);
    return true;
}

// New or dropped claims are written soon (at most one write a second), a
// refreshed last use with the next write or within the hour.
void Relay::claimsChanged(bool urgent) {
    if (opt_.stateFile.empty()) return;
    const std::int64_t now = nowMs();
    const std::int64_t want = urgent ? std::max(now, lastSave_ + kClaimSaveSpacingMs) : now + kClaimRefreshSaveMs;
    saveAt_ = saveAt_ < 0 ? want : std::min(saveAt_, want);
}

void Relay::saveClaims() {
    saveAt_ = -1;
    lastSave_ = nowMs();
    std::string problem;
    if (!claims_.save(opt_.stateFile, &problem)) {
        logLine("error: ID claims not saved: " + problem);
        saveAt_ = lastSave_ + kClaimSaveSpacingMs * 10;
    }
}

void Relay::claimHousekeeping() {
    const std::int64_t now = nowMs();
    if (now >= sweepAt_) {
        sweepAt_ = now + kClaimSweepMs;
        // An ID whose owner is parked right now is in use, whatever its date.
        const std::size_t lapsed = claims_.sweep(wallSeconds(), [&](std::uint32_t id) {
            const auto it = parked_.find(id);
            return it != parked_.end() && !it->second.empty() && it->second.front()->keyed;
        });
        if (lapsed) {
            logLine(std::to_string(lapsed) + " ID claims lapsed after 90 days unused");
            claimsChanged(true);
        }
    }
    if (saveAt_ >= 0 && now >= saveAt_) saveClaims();
}

}  // namespace morvask::relay
