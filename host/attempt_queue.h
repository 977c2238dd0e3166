#pragma once
// The turns of password evaluation that every source shares: at most
// `burst` at once, then one per `interval`, whatever the number of sources.
// This is what bounds guessing of the one-time password: each evaluated
// wrong attempt has a one-in-a-million chance whatever else happens, so the
// chance of a hit in a time T is at most (burst + T / interval) / 10^6
// (with the defaults of SharingOptions: 910 evaluations, under 0.1 %, in an
// hour). It comes after each source's own budget (AttemptBudget).
//
// Turns go to waiting attempts in order of their source's recent failures,
// fewest first (failures fade with a half-life of `fading`), then of
// arrival: while others fail attempt after attempt, a viewer from an
// address that has not failed gets the next turn. An attempt waits at most
// `maxWait` (then it is refused, never evaluated); at most `maxWaiting`
// wait at once, and a newcomer placed before the last of them takes its
// place (the last is refused), otherwise the newcomer is refused.
//
// Thread-safe; wait() blocks the calling thread (an intake thread).
// Memory: sources whose failures have faded below one hundredth are
// forgotten once more than kForgetAbove are known.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace morvask {

class AttemptQueue {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kForgetAbove = 4096;

    struct Limits {
        int burst = 10;
        Clock::duration interval = std::chrono::seconds(4);
        Clock::duration maxWait = std::chrono::seconds(10);
        std::size_t maxWaiting = 32;
        Clock::duration fading = std::chrono::hours(1);
    };
    explicit AttemptQueue(Limits limits);

    // Waits for this attempt's turn, checking `stillWanted` (if given)
    // every 50 ms. True: evaluate it now. False: refused (no turn in time,
    // its place taken, or no longer wanted); evaluate nothing.
    bool wait(const std::string& source, const std::function<bool()>& stillWanted = {});
    // An evaluated attempt of `source` was wrong.
    void failed(const std::string& source);
    // An evaluated attempt was right: its turn is given back.
    void refund();

    // Turns given so far, attempts refused, and attempts waiting now.
    std::uint64_t granted() const;
    std::uint64_t refused() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        bool bumped = false;
    };
    using Key = std::pair<double, std::uint64_t>;  // failures, arrival
    struct Record {
        double failures = 0;
        Clock::time_point at;
    };

    void refill(Clock::time_point now);
    double failuresOf(const std::string& source, Clock::time_point now);  // faded to now

    const Limits limits_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    double turns_;
    Clock::time_point refilledAt_;
    std::uint64_t nextArrival_ = 0;
    std::map<Key, Waiter*> waiting_;
    std::unordered_map<std::string, Record> failures_;
    std::uint64_t granted_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace morvask
