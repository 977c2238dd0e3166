#pragma once
// Progress notes of a long file transfer ("rapor.pdf" at 42 percent): only
// for files over kMinSize bytes, at most one note per kEvery and only when
// the percentage changed. Used by one thread at a time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "session/session_note.h"

namespace morvask {

class TransferProgress {
public:
    static constexpr std::int64_t kMinSize = 5'000'000;  // "over 5 MB"
    static constexpr std::chrono::milliseconds kEvery{100};

    // `code` is SessionNote::Code::sendProgress or receiveProgress.
    TransferProgress(SessionNote::Code code, std::string name, std::int64_t total);
    // The note to show after `done` bytes, if one is due now.
    std::optional<SessionNote> update(std::int64_t done);

private:
    const SessionNote::Code code_;
    const std::string name_;
    const std::int64_t total_;
    std::chrono::steady_clock::time_point last_{};
    int lastPercent_ = -1;
};

}  // namespace morvask
