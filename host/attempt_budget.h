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
// The relay's source instead queues up to `relayWaiters` attempts, each
// evaluated in turn as its unit grows: the host cannot tell the relay's
// viewers apart, and with one waiting place a single guesser through the
// relay would hold it nearly always, so that a viewer from elsewhere coming
// through the relay would never be evaluated. With as many places as the
// host has relay connections, every attempt through the relay is evaluated
// within that many intervals, and the rate stays one per interval.
// A proof that turns out right gives its unit back: only failures spend the
// budget.
//
// Sources: a direct connection's source is its IPv4 address; a connection
// through the relay has the viewer's address as its source when the relay
// says it (our relay does, to a host parked with the keyed line), and
// otherwise shares the one source kRelay with every such connection, since
// they all arrive from the relay's address.
//
// Thread-safe; takeAndWait() may sleep up to one interval (the relay: one
// per waiting place) on the caller's thread.
// Memory: sources whose budget is whole again are forgotten once more than
// kForgetAbove are known.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace morvask {

class AttemptBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kRelay = "relay";
    static constexpr std::size_t kForgetAbove = 1024;

    explicit AttemptBudget(int burst = 5, Clock::duration interval = std::chrono::seconds(1),
                           int relayWaiters = 1);

    // The verdict for one attempt whose proof has arrived. `waitFor` is how
    // long the caller must wait before evaluating it (zero for at once).
    struct Grant {
        bool granted = false;
        Clock::duration waitFor{};
    };
    // Takes one unit from `source` (waits are not served here).
    Grant take(const std::string& source);
    // Whether take() would grant now, without taking anything, even after
    // `ahead` more attempts of the source took their units first: a source
    // for which it would not cannot be evaluated and is turned away at once.
    bool wouldGrant(const std::string& source, std::size_t ahead = 0);
    // Sleeps out a granted wait in short steps while `stillWanted` (if
    // given) holds. False: no longer wanted before the wait was over (the
    // unit is given back); evaluate nothing.
    bool serve(const std::string& source, const Grant& grant, const std::function<bool()>& stillWanted = {});
    // take(), then sleeps out the wait in short steps while `stillWanted`
    // (if given) holds. False: refused, or no longer wanted before the wait
    // was over (the unit is given back); evaluate nothing.
    bool takeAndWait(const std::string& source, const std::function<bool()>& stillWanted = {});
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
    const double relayWaiters_;
    std::mutex m_;
    std::unordered_map<std::string, Account> accounts_;
};

}  // namespace morvask
