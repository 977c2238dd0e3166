#include "session/progress.h"

namespace morvask {

TransferProgress::TransferProgress(std::string verb, std::string name, std::int64_t total)
    : verb_(std::move(verb)), name_(std::move(name)), total_(total) {}

std::optional<std::string> TransferProgress::update(std::int64_t done) {
    if (total_ <= kMinSize) return std::nullopt;
    const int percent = static_cast<int>(std::min<std::int64_t>(100, done * 100 / total_));
    const auto now = std::chrono::steady_clock::now();
    if (percent == lastPercent_ || now - last_ < kEvery) return std::nullopt;
    last_ = now;
    lastPercent_ = percent;
    return verb_ + ": " + name_ + " %" + std::to_string(percent);
}

}  // namespace morvask
