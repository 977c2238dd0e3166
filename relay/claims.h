#pragma once
// Which machine key owns which ID at this relay: the first key that proves
// itself for an ID claims it, and the claim lapses after 90 days in which
// that key did not park under the ID. Kept in a small text file, replaced
// atomically (written beside it, flushed, renamed), so that a crash or a
// restart leaves either the old or the new table, never a torn one.
//
// File: one claim per line, "<id> <key base64> <last use, Unix seconds>";
// lines starting with '#' are comments. Times are wall-clock seconds passed
// in by the caller. Single-threaded (the relay's event loop).
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/claim_proof.h"

namespace morvask::relay {

inline constexpr std::int64_t kClaimLapseSeconds = 90LL * 24 * 3600;

class Claims {
public:
    struct Loaded {
        bool ok = false;          // false: the file exists but cannot be read or is damaged
        std::size_t claims = 0;   // kept
        std::size_t lapsed = 0;   // dropped as unused for 90 days
        std::string problem;      // when not ok
    };
    // Replaces the table with the file's; an absent file is an empty table.
    Loaded load(const std::string& path, std::int64_t now);
    // Atomic replacement of path; false (with the reason) when it failed,
    // in which case the old file is untouched.
    bool save(const std::string& path, std::string* problem) const;

    // The key that owns id, or null; a lapsed claim is dropped here.
    const PublicKey* owner(std::uint32_t id, std::int64_t now);
    // Records a new claim, or refreshes the last use of key's own claim.
    void use(std::uint32_t id, const PublicKey& key, std::int64_t now);
    // Refreshes the last use of id's claim, if any.
    void touch(std::uint32_t id, std::int64_t now) {
        if (const auto it = table_.find(id); it != table_.end()) it->second.lastUse = now;
    }
    // Drops every lapsed claim for which keep(id) is false; how many.
    template <class Keep>
    std::size_t sweep(std::int64_t now, Keep keep) {
        std::size_t n = 0;
        for (auto it = table_.begin(); it != table_.end();) {
            if (now - it->second.lastUse > kClaimLapseSeconds && !keep(it->first)) {
                it = table_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }
    std::size_t size() const { return table_.size(); }

private:
    struct Claim {
        PublicKey key;
        std::int64_t lastUse;
    };
    std::unordered_map<std::uint32_t, Claim> table_;
};

}  // namespace morvask::relay
