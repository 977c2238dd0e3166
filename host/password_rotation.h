#pragma once
// When failed attempts replace the one-time password: once at least
// `every` failures have been counted since it was last replaced (or a
// viewer was admitted) and they have gone on for at least `spacing` since
// the first of them. Under attack it is therefore replaced at most once per `spacing`,
// and a password the user has just read out stays valid for at least
// `spacing` after the attack began, however many attempts fail: the
// attempts evaluated in all (AttemptQueue), not the replacement, are what
// bounds guessing. With a spacing of zero this is "every fifth failure".
//
// Thread-safe.
#include <chrono>
#include <mutex>
#include <optional>

namespace morvask {

class PasswordRotation {
public:
    using Clock = std::chrono::steady_clock;

    PasswordRotation(int every, Clock::duration spacing) : every_(every > 0 ? every : 1), spacing_(spacing) {}

    // A failed attempt; true when the password is to be replaced now (the
    // count then starts again).
    bool failed(Clock::time_point now = Clock::now()) {
        std::lock_guard g(m_);
        if (!first_) first_ = now;
        if (++count_ < every_ || now - *first_ < spacing_) return false;
        count_ = 0;
        first_.reset();
        return true;
    }
    // A viewer was admitted: the count starts again.
    void admitted() {
        std::lock_guard g(m_);
        count_ = 0;
        first_.reset();
    }

private:
    const int every_;
    const Clock::duration spacing_;
    std::mutex m_;
    int count_ = 0;
    std::optional<Clock::time_point> first_;
};

}  // namespace morvask
