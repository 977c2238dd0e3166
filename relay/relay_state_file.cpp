// The ID claims' state file: read at start (a first start writes an empty
// one, so that a file that cannot be written stops the relay before it takes
// claims it cannot keep), new and dropped claims written soon after, a
// refreshed last use within the hour, lapsed claims looked for hourly, a
// slice of the table per pass of the loop. The file is written by the
// claims writer's thread (relay/claims_writer.h), handed what changed; see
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
// Lapsed claims are looked for this often, this many buckets of the table
// per pass of the loop (a fraction of a millisecond).
constexpr std::int64_t kClaimSweepMs = 3600'000;
constexpr std::size_t kSweepBuckets = 4096;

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
    if (firstStart && !Claims::save(opt_.stateFile, claims_.table(), &problem)) {
        logLine("error: cannot write the state file: " + problem);
        return false;
    }
    claims_.trackChanges();
    writer_ = std::make_unique<ClaimsWriter>(opt_.stateFile, claims_.table());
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
    if (writer_) writer_->write(claims_.takeChanges());
}

void Relay::claimHousekeeping() {
    const std::int64_t now = nowMs();
    if (!sweeping_ && now >= sweepAt_) {
        sweeping_ = true;
        sweptLapsed_ = 0;
    }
    if (sweeping_) {
        // An ID whose owner is parked right now is in use, whatever its date.
        const bool done = claims_.sweepSome(wallSeconds(), [&](std::uint32_t id) {
            const auto it = parked_.find(id);
            return it != parked_.end() && !it->second.empty() && it->second.front()->keyed;
        }, kSweepBuckets, &sweptLapsed_);
        if (done) {
            sweeping_ = false;
            sweepAt_ = now + kClaimSweepMs;
            if (sweptLapsed_) {
                logLine(std::to_string(sweptLapsed_) + " ID claims lapsed after 90 days unused");
                claimsChanged(true);
            }
        }
    }
    if (saveAt_ >= 0 && now >= saveAt_) saveClaims();
}

}  // namespace morvask::relay
