#pragma once
// Which machine key owns which ID at this relay: the first key that proves
// itself for an ID claims it, and the claim lapses after 90 days in which
// that key did not park under the ID. Kept in a small text file, replaced
// atomically (written beside it, flushed, renamed), so that a crash or a
// restart leaves either the old or the new table, never a torn one; the
// relay writes it from a thread of its own (relay/claims_writer.h), handed
// what changed.
//
// File: one claim per line, "<id> <key base64> <last use, Unix seconds>";
// lines starting with '#' are comments; no line is longer than
// kMaxFileLine bytes. Loading checks it as strictly as a claim on the wire:
// nine digits, a key of 32 bytes that is acceptable (not of small order),
// a last use neither before 1970 nor later than now (with a day's leeway
// for a clock set back), each ID once; anything else is a damaged file.
// Times are wall-clock seconds passed in by the caller. Single-threaded
// (the relay's event loop).
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <algorithm>

#include "core/claim_proof.h"

namespace morvask::relay {

inline constexpr std::int64_t kClaimLapseSeconds = 90LL * 24 * 3600;
inline constexpr std::size_t kMaxFileLine = 160;
// A last use this far ahead of the clock is taken for a clock set back.
inline constexpr std::int64_t kClockLeewaySeconds = 24 * 3600;

class Claims {
public:
    struct Claim {
        PublicKey key;
        std::int64_t lastUse;
    };
    using Table = std::unordered_map<std::uint32_t, Claim>;
    // What changed, by ID; an empty value: the claim was dropped.
    using Changes = std::unordered_map<std::uint32_t, std::optional<Claim>>;

    struct Loaded {
        bool ok = false;          // false: the file exists but cannot be read or is damaged
        std::size_t claims = 0;   // kept
        std::size_t lapsed = 0;   // dropped as unused for 90 days
        std::string problem;      // when not ok
    };
    // Replaces the table with the file's; an absent file is an empty table.
    Loaded load(const std::string& path, std::int64_t now);
    // Atomic replacement of path with `table`; false (with the reason) when
    // it failed, in which case the old file is untouched. Any thread.
    static bool save(const std::string& path, const Table& table, std::string* problem);

    const Table& table() const { return table_; }
    // Records every change from now on, for takeChanges.
    void trackChanges() { tracking_ = true; }
    Changes takeChanges();

    // The key that owns id, or null; a lapsed claim is dropped here.
    const PublicKey* owner(std::uint32_t id, std::int64_t now);
    // Records a new claim, or refreshes the last use of key's own claim.
    void use(std::uint32_t id, const PublicKey& key, std::int64_t now);
    // Refreshes the last use of id's claim, if any.
    void touch(std::uint32_t id, std::int64_t now);
    // Looks at up to `buckets` buckets of the table from where the last call
    // stopped and drops the lapsed claims there for which keep(id) is false;
    // adds how many to *dropped. True when a whole pass over the table has
    // ended with this call. (Claims that move buckets as the table grows in
    // between may be looked at twice or not at all in a pass: the next pass
    // finds them.)
    template <class Keep>
    bool sweepSome(std::int64_t now, Keep keep, std::size_t buckets, std::size_t* dropped) {
        std::vector<std::uint32_t> gone;
        const std::size_t count = table_.bucket_count();
        const std::size_t end = std::min(count, sweepAt_ + buckets);
        for (std::size_t b = sweepAt_; b < end; ++b)
            for (auto it = table_.begin(b); it != table_.end(b); ++it)
                if (now - it->second.lastUse > kClaimLapseSeconds && !keep(it->first)) gone.push_back(it->first);
        for (const std::uint32_t id : gone) drop(id);
        *dropped += gone.size();
        sweepAt_ = end;
        if (end < count) return false;
        sweepAt_ = 0;
        return true;
    }
    std::size_t size() const { return table_.size(); }

private:
    void changed(std::uint32_t id, std::optional<Claim> c) {
        if (tracking_) changes_[id] = c;
    }
    void drop(std::uint32_t id);

    Table table_;
    bool tracking_ = false;
    Changes changes_;
    std::size_t sweepAt_ = 0;
};

}  // namespace morvask::relay
