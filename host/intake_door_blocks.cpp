// The door's kernel-side block list: an address turned away kStrikes times
// within kBlockFor has its new connections dropped by a filter on the
// listening socket until the block runs out.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "host/intake_door.h"
#include "net/source_filter.h"

namespace morvask {

void IntakeDoor::strike(std::uint32_t address, Clock::time_point now) {
    if (blocked_.contains(address)) return;  // taken before the block reached the kernel
    if (!strikes_.contains(address) && strikes_.size() >= 4096)
        std::erase_if(strikes_, [&](const auto& kv) { return now - kv.second.since > kBlockFor; });
    Strikes& s = strikes_[address];
    if (now - s.since > kBlockFor) s = Strikes{0, now};
    if (++s.count < kStrikes || blocked_.size() >= SourceFilter::kMaxAddresses) return;
    strikes_.erase(address);
    blocked_[address] = now + kBlockFor;
    blocksChanged_ = true;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    report(AttemptLog::Drop::blocked, text, false);
}

std::optional<IntakeDoor::Clock::time_point> IntakeDoor::updateBlocks(int listenFd, Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto it = blocked_.begin(); it != blocked_.end();) {
        if (it->second <= now) {
            it = blocked_.erase(it);
            blocksChanged_ = true;
        } else {
            next = next ? std::min(*next, it->second) : it->second;
            ++it;
        }
    }
    if (blocksChanged_) {
        std::vector<std::uint32_t> list;
        for (const auto& [address, until] : blocked_) list.push_back(address);
        SourceFilter::set(listenFd, list);  // refused by the kernel: accept and close, as without
        blocksChanged_ = false;
    }
    return next;
}

}  // namespace morvask
