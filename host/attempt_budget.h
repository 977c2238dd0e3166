#pragma once
// The budget of password proofs the host evaluates, per source: the first
// `burst` come at once, then one per `interval`. It is taken when a proof has
// arrived and before any key derivation, so a guesser's only gain from more
// connections, parallel connections or hanging up early is to be refused.
//
// An attempt that finds the budget empty may wait for the next unit when that
// comes within one interval and no other attempt of the same source already
// waits for it (a viewer who mistyped once is not turned away); every other
// attempt beyond the budget is refused and its proof is never evaluated.
// A proof that turns out right gives its unit back: only failures spend the
// budget.
//
// Sources: a direct connection's source is its IPv4 address; every connection
// that comes through the relay shares the one source kRelay, since they all
// arrive from the relay's address.
//
// Thread-safe; take() may sleep up to one interval on the caller's thread.
// Memory: sources whose budget is whole again are forgotten once more than
// kForgetAbove are known.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace morvask {

class AttemptBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kRelay = "relay";
    static constexpr std::size_t kForgetAbove = 1024;

    explicit AttemptBudget(int burst = 5, Clock::duration interval = std::chrono::seconds(1));

    // The verdict for one attempt whose proof has arrived. `waitFor` is how
    // long the caller must wait before evaluating it (zero for at once).
    struct Grant {
        bool granted = false;
        Clock::duration waitFor{};
    };
    // Takes one unit from `source` (waits are not served here).
    Grant take(const std::string& source);
    // take(), then sleeps out the wait. False: refused, evaluate nothing.
    bool takeAndWait(const std::string& source);
    // The attempt granted last for `source` proved a right password.
    void refund(const std::string& source);

    // Units left for `source` now (may be negative while one waits).
    double left(const std::string& source);

private:
    struct Account {
        double units;
        Clock::time_point at;
    };
    Account& account(const std::string& source, Clock::time_point now);

    const double burst_;
    const Clock::duration interval_;
    std::mutex m_;
    std::unordered_map<std::string, Account> accounts_;
};

}  // namespace morvask
