#pragma once
// Rates per key (a source address, or a source and an ID) for the relay's
// limits: each key has `burst` units at once, and one more grows every
// `intervalMs`, up to the burst. Keys whose units are whole again are
// forgotten once more than kForgetAbove are known, so the table stays
// bounded by the keys that are actually short of units. The relay's loop
// thread only; times are steady milliseconds passed in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace morvask::relay {

template <class Key, class Hash>
class SourceRates {
public:
    static constexpr std::size_t kForgetAbove = 65536;

    SourceRates(double burst, std::int64_t intervalMs) : burst_(std::max(1.0, burst)), interval_(std::max<std::int64_t>(1, intervalMs)) {}

    // At least one unit left for key.
    bool available(const Key& key, std::int64_t now) {
        const auto it = table_.find(key);
        return it == table_.end() || grown(it->second, now) >= 1.0;
    }
    void take(const Key& key, std::int64_t now) {
        auto it = table_.find(key);
        if (it == table_.end()) {
            if (table_.size() >= kForgetAbove)
                std::erase_if(table_, [&](auto& kv) { return grown(kv.second, now) >= burst_; });
            it = table_.emplace(key, Units{burst_, now}).first;
        }
        it->second.units = grown(it->second, now) - 1.0;
        it->second.at = now;
    }
    void giveBack(const Key& key, std::int64_t now) {
        const auto it = table_.find(key);
        if (it == table_.end()) return;
        it->second.units = std::min(burst_, grown(it->second, now) + 1.0);
        it->second.at = now;
    }
    std::size_t size() const { return table_.size(); }

private:
    struct Units {
        double units;
        std::int64_t at;
    };
    double grown(const Units& u, std::int64_t now) const {
        return std::min(burst_, u.units + static_cast<double>(now - u.at) / static_cast<double>(interval_));
    }
    const double burst_;
    const std::int64_t interval_;
    std::unordered_map<Key, Units, Hash> table_;
};

}  // namespace morvask::relay
