/*
 * Looks up, renews and drops claims in the in-memory table; while tracking is on, each such change
 * is also noted by ID, so takeChanges hands over just the latest state of each.
 */
#include "relay/claims.h"

namespace morvask::relay {

Claims::Changes Claims::takeChanges() {
    Changes out;
    out.swap(changes_);
    return out;
}

const PublicKey* Claims::owner(std::uint32_t id, std::int64_t now) {
    const auto it = table_.find(id);
    if (it == table_.end()) return nullptr;
    // A claim unused for exactly 7,776,000 seconds still holds; one second more drops it.
    if (now - it->second.lastUse > kClaimLapseSeconds) {
        drop(id);
        return nullptr;
    }
    return &it->second.key;
}

void Claims::use(std::uint32_t id, const PublicKey& key, std::int64_t now) {
    table_[id] = Claim{key, now};
    changed(id, Claim{key, now});
}

void Claims::touch(std::uint32_t id, std::int64_t now) {
    const auto it = table_.find(id);
    if (it == table_.end()) return;
    it->second.lastUse = now;
    changed(id, it->second);
}

void Claims::drop(std::uint32_t id) {
    table_.erase(id);
    changed(id, std::nullopt);
}

}  // namespace morvask::relay
