/*
 * Limits attempts per source with a budget that refills over time. No timer runs: account() works
 * out the growth since the last call whenever a source is touched, and a negative balance stands
 * for units promised to waiting attempts. The mutex guards the map and is released before serve()
 * sleeps, so one waiting attempt does not block other sources.
 */
#include "host/attempt_budget.h"

#include <algorithm>
#include <thread>

namespace morvask {

// The interval must end up positive because account() divides by it; zero or less becomes one
// second.
AttemptBudget::AttemptBudget(int burst, Clock::duration interval, int relayWaiters)
    : burst_(std::max(1, burst)),
      interval_(interval > Clock::duration::zero() ? interval : std::chrono::seconds(1)),
      relayWaiters_(std::max(1, relayWaiters)) {}

// The caller must hold m_, and the reference is good only under that lock, since a later call may
// erase the entry.
AttemptBudget::Account& AttemptBudget::account(const std::string& source, Clock::time_point now) {
    auto it = accounts_.find(source);
    if (it == accounts_.end()) {
        if (accounts_.size() >= kForgetAbove) {
            // Forget the sources whose budget has grown whole again: they
            // would start from a whole budget anyway.
            std::erase_if(accounts_, [&](const auto& kv) {
                const double grown = std::chrono::duration<double>(now - kv.second.at) /
                                     std::chrono::duration<double>(interval_);
                return kv.second.units + grown >= burst_;
            });
        }
        it = accounts_.emplace(source, Account{burst_, now}).first;
    }
    Account& a = it->second;
    const double grown =
        std::chrono::duration<double>(now - a.at) / std::chrono::duration<double>(interval_);
    // With a burst of 5, a balance of -1 becomes 1.5 after two and a half intervals.
    a.units = std::min(burst_, a.units + grown);
    a.at = now;
    return a;
}

AttemptBudget::Grant AttemptBudget::take(const std::string& source) {
    std::lock_guard g(m_);
    Account& a = account(source, Clock::now());
    if (a.units >= 1.0) {
        a.units -= 1.0;
        return {true, {}};
    }
    // Each attempt waiting takes its unit in advance, so -units is how many
    // wait; with a place free this one waits for the unit after theirs.
    const double waiters = source == kRelay ? relayWaiters_ : 1.0;
    // With one place, 0.3 units drop to -0.7 and wait 0.7 of an interval; the next attempt is
    // refused. With three places, attempts from 0 wait one, two and three intervals.
    if (a.units >= 1.0 - waiters) {
        a.units -= 1.0;
        const auto wait = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-a.units) * std::chrono::duration<double>(interval_).count());
        return {true, wait};
    }
    return {false, {}};
}

bool AttemptBudget::wouldGrant(const std::string& source, std::size_t ahead) {
    std::lock_guard g(m_);
    const double waiters = source == kRelay ? relayWaiters_ : 1.0;
    // The same limit as in take(), but nothing is reserved, so another thread may take the unit
    // before the caller does.
    return account(source, Clock::now()).units - static_cast<double>(ahead) >= 1.0 - waiters;
}

bool AttemptBudget::takeAndWait(const std::string& source, const std::function<bool()>& stillWanted) {
    const Grant g = take(source);
    return g.granted && serve(source, g, stillWanted);
}

// The wait counts from this call, not from take(). Call it without m_, which refund() locks. A
// zero wait returns true without asking stillWanted.
bool AttemptBudget::serve(const std::string& source, const Grant& g, const std::function<bool()>& stillWanted) {
    const auto until = Clock::now() + g.waitFor;
    constexpr auto kStep = std::chrono::milliseconds(50);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (stillWanted && !stillWanted()) {
            refund(source);
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kStep, until - now));
    }
    return true;
}

void AttemptBudget::refund(const std::string& source) {
    std::lock_guard g(m_);
    Account& a = account(source, Clock::now());
    a.units = std::min(burst_, a.units + 1.0);
}

double AttemptBudget::left(const std::string& source) {
    std::lock_guard g(m_);
    return account(source, Clock::now()).units;
}

}  // namespace morvask
