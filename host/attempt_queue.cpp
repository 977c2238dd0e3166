/*
 * Hands out evaluation turns from a token bucket to calling threads. refill() turns elapsed time
 * into fractions of a turn; wait() takes a whole one at once or puts its caller into a sorted map
 * until one is due, and failed() raises the score that places a source's later attempts further
 * back. One mutex guards all of this state, and refill() and failuresOf() expect it to be held.
 */
#include "host/attempt_queue.h"

#include <algorithm>
#include <cmath>

namespace morvask {

namespace {

double seconds(AttemptQueue::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AttemptQueue::AttemptQueue(Limits limits)
    : limits_(limits), turns_(std::max(1, limits.burst)), refilledAt_(Clock::now()) {}

void AttemptQueue::refill(Clock::time_point now) {
    const double interval = std::max(1e-3, seconds(limits_.interval));
    // At 4 s an interval, 6 s add 1.5 turns; the cap keeps a long idle time from saving up more
    // than a burst.
    turns_ = std::min<double>(std::max(1, limits_.burst), turns_ + seconds(now - refilledAt_) / interval);
    refilledAt_ = now;
}

double AttemptQueue::failuresOf(const std::string& source, Clock::time_point now) {
    const auto it = failures_.find(source);
    if (it == failures_.end()) return 0;
    const double halfLife = std::max(1e-3, seconds(limits_.fading));
    // The faded value is stored with its new time, so repeated calls do not fade the same period
    // twice: 4 failures two half-lives old become 1.
    it->second.failures *= std::exp2(-seconds(now - it->second.at) / halfLife);
    it->second.at = now;
    return it->second.failures;
}

bool AttemptQueue::wait(const std::string& source, const std::function<bool()>& stillWanted) {
    std::unique_lock lk(m_);
    auto now = Clock::now();
    refill(now);
    if (waiting_.empty() && turns_ >= 1.0) {
        turns_ -= 1.0;
        ++granted_;
        return true;
    }
    // The score is fixed on arrival. The arrival number makes each key unique, so equal scores
    // keep their order and erase(key) removes only this entry.
    const Key key{failuresOf(source, now), nextArrival_++};
    if (waiting_.size() >= std::max<std::size_t>(limits_.maxWaiting, 1)) {
        const auto last = std::prev(waiting_.end());
        if (!(key < last->first)) {
            ++refused_;
            return false;
        }
        // Set before the erase, which invalidates `last`. The displaced thread finds the flag when
        // it wakes and leaves without erasing its key again.
        last->second->bumped = true;
        waiting_.erase(last);
        cv_.notify_all();
    }
    Waiter me;
    waiting_.emplace(key, &me);
    const auto deadline = now + limits_.maxWait;
    for (;;) {
        if (me.bumped) {
            ++refused_;
            return false;
        }
        now = Clock::now();
        refill(now);
        if (waiting_.begin()->second == &me && turns_ >= 1.0) {
            turns_ -= 1.0;
            ++granted_;
            waiting_.erase(key);
            cv_.notify_all();  // the next in line may have its turn too
            return true;
        }
        bool wanted = true;
        if (stillWanted) {
            // The callback runs unlocked so that a slow one does not block the queue; this attempt
            // can lose its place meanwhile, hence the second look at `bumped`.
            lk.unlock();
            wanted = stillWanted();
            lk.lock();
            if (me.bumped) continue;
        }
        if (!wanted || now >= deadline) {
            ++refused_;
            waiting_.erase(key);
            cv_.notify_all();
            return false;
        }
        auto next = std::min(deadline, now + std::chrono::milliseconds(50));
        // With 0.995 turns at 4 s an interval the next is due in 20 ms, sooner than the 50 ms
        // check.
        if (turns_ < 1.0) {
            const auto due = now + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>((1.0 - turns_) * seconds(limits_.interval)));
            next = std::min(next, due);
        }
        cv_.wait_until(lk, next);
    }
}

void AttemptQueue::failed(const std::string& source) {
    std::lock_guard g(m_);
    const auto now = Clock::now();
    // The scan over all sources runs only when a new one meets a full map. A single failure is
    // forgotten after seven half-lives (1/128).
    if (!failures_.contains(source) && failures_.size() >= kForgetAbove) {
        std::erase_if(failures_, [&](auto& kv) {
            const double halfLife = std::max(1e-3, seconds(limits_.fading));
            return kv.second.failures * std::exp2(-seconds(now - kv.second.at) / halfLife) < 0.01;
        });
    }
    const double faded = failuresOf(source, now);
    failures_[source] = Record{faded + 1.0, now};
}

void AttemptQueue::refund() {
    std::lock_guard g(m_);
    refill(Clock::now());
    turns_ = std::min<double>(std::max(1, limits_.burst), turns_ + 1.0);
    cv_.notify_all();
}

std::uint64_t AttemptQueue::granted() const {
    std::lock_guard g(m_);
    return granted_;
}

std::size_t AttemptQueue::waiting() const {
    std::lock_guard g(m_);
    return waiting_.size();
}

std::uint64_t AttemptQueue::refused() const {
    std::lock_guard g(m_);
    return refused_;
}

}  // namespace morvask
