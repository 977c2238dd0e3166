#pragma once
// Progress lines of a long file transfer ("Gönderiliyor: rapor.pdf %42"):
// only for files over kMinSize bytes, at most one line per kEvery and only
// when the percentage changed. Used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace morvask {

class TransferProgress {
public:
    static constexpr std::int64_t kMinSize = 5'000'000;  // "over 5 MB"
    static constexpr std::chrono::milliseconds kEvery{100};

    // `verb` is "Gönderiliyor" or "Alınıyor".
    TransferProgress(std::string verb, std::string name, std::int64_t total);
    // The line to show after `done` bytes, if one is due now.
    std::optional<std::string> update(std::int64_t done);

private:
    const std::string verb_, name_;
    const std::int64_t total_;
    std::chrono::steady_clock::time_point last_{};
    int lastPercent_ = -1;
};

}  // namespace morvask
