#include "host/attempt_budget.h"

#include <algorithm>
#include <thread>

namespace morvask {

AttemptBudget::AttemptBudget(int burst, Clock::duration interval)
    : burst_(std::max(1, burst)), interval_(interval > Clock::duration::zero() ? interval : std::chrono::seconds(1)) {}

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
    if (a.units >= 0.0) {
        // Nobody waits yet: this one waits for the unit that is growing.
        a.units -= 1.0;
        const auto wait = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-a.units) * std::chrono::duration<double>(interval_).count());
        return {true, wait};
    }
    return {false, {}};
}

bool AttemptBudget::takeAndWait(const std::string& source) {
    const Grant g = take(source);
    if (g.granted && g.waitFor > Clock::duration::zero()) std::this_thread::sleep_for(g.waitFor);
    return g.granted;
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
