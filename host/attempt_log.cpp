/*
 * Counts and words the log lines about rejected password attempts. An evaluated failure goes
 * straight to write(), while refusals and dropped connections are first counted under m_. A
 * refusal writes the sum itself once a second has passed since the last such line; drops only
 * gather until tick() collects them. The lines are written after the lock is released, so a slow
 * sink does not hold up threads that are only counting.
 */
#include "host/attempt_log.h"

#include <ctime>

#include "core/log.h"

namespace morvask {

namespace {
std::string how(bool viaRelay) { return viaRelay ? "aracı sunucu üzerinden" : "doğrudan"; }
}  // namespace

AttemptLog::AttemptLog(Sink sink) : sink_(std::move(sink)) {}

std::string AttemptLog::utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // Fills the caller's own tm, not a shared static one, so several threads may format the time
    // at once.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
    return buf;
}

void AttemptLog::write(const std::string& text) {
    // A test's or a benchmark's sink gets the line with its own time and
    // the program's name; the program's log adds both itself.
    if (sink_)
        sink_(utcNow() + " morvask: " + text);
    else
        logWarning(logs::attempts, text);
}

void AttemptLog::failed(const std::string& source, bool viaRelay) {
    write("hatalı şifre denemesi, kaynak " + source + " (" + how(viaRelay) + ")");
}

void AttemptLog::refused(const std::string& source, bool viaRelay) {
    long n;
    {
        std::lock_guard g(m_);
        ++refusedSince_;
        const auto now = std::chrono::steady_clock::now();
        // The refusal stays counted though no line is written: after a line at 0 s, refusals at
        // 0.3 s and 0.6 s return here and one at 1.2 s reports 3.
        if (now - lastRefusedLine_ < std::chrono::seconds(1)) return;
        lastRefusedLine_ = now;
        n = refusedSince_;
        refusedSince_ = 0;
    }
    write("deneme sınırı aşıldı, " + std::to_string(n) +
          " deneme değerlendirilmeden kapatıldı; son kaynak " + source + " (" + how(viaRelay) + ")");
}

}  // namespace morvask

namespace morvask {

void AttemptLog::dropped(Drop why, const std::string& source, bool viaRelay) {
    std::lock_guard g(m_);
    ++dropped_[static_cast<int>(why)];
    lastDropped_ = source + " (" + how(viaRelay) + ")";
}

void AttemptLog::tick() {
    // Indexed by the value of Drop, so the texts must keep the order of the enum.
    static constexpr const char* kWhy[] = {
        "deneme hakkı kalmamış kaynaktan",   // overBudget
        "aynı kaynaktan bekleyen çok",       // sourceFull
        "bekleyen bağlantı sayısı dolu",     // doorFull
        "ilk yanıt zamanında gelmedi",       // noAnswer
        "iş parçacığı yok",                  // noThread
        "değerlendirme sırası gelmedi",      // waitedTooLong
        "bir saniyeliğine çekirdekte engellenen adres",  // blocked
    };
    std::string parts;
    {
        std::lock_guard g(m_);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastDropLine_ < std::chrono::seconds(1)) return;
        for (int i = 0; i < static_cast<int>(Drop::kinds); ++i) {
            if (!dropped_[i]) continue;
            parts += (parts.empty() ? "" : ", ") + std::string(kWhy[i]) + " " + std::to_string(dropped_[i]);
            dropped_[i] = 0;
        }
        // Returns before lastDropLine_ is set, so quiet ticks do not delay the line for the next
        // drop.
        if (parts.empty()) return;
        lastDropLine_ = now;
        parts += "; son kaynak " + lastDropped_;
    }
    write("sınırlar nedeniyle değerlendirilmeden kapatılan bağlantılar: " + parts);
}

}  // namespace morvask
