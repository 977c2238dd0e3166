/*
 * Turns a running byte count into occasional percentage notes, dropping updates that come too soon
 * or repeat the last figure.
 */
#include "session/progress.h"

namespace morvask {

TransferProgress::TransferProgress(SessionNote::Code code, std::string name, std::int64_t total)
    : code_(code), name_(std::move(name)), total_(total) {}

std::optional<SessionNote> TransferProgress::update(std::int64_t done) {
    // This return also keeps a total of zero away from the division below.
    if (total_ <= kMinSize) return std::nullopt;
    const int percent = static_cast<int>(std::min<std::int64_t>(100, done * 100 / total_));
    const auto now = std::chrono::steady_clock::now();
    if (percent == lastPercent_ || now - last_ < kEvery) return std::nullopt;
    last_ = now;
    lastPercent_ = percent;
    return SessionNote{.code = code_, .name = name_, .count = percent};
}

}  // namespace morvask
