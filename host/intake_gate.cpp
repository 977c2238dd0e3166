/*
 * Limits how many connections of one source are in their handshake, and closes those that overrun
 * their deadline and sockets whose penalty delay is over. enter() files a connection under a fresh
 * id and returns a ticket whose leave() removes it, while the timer thread sleeps until the
 * nearest time in either map. One mutex guards both maps, and sockets are picked under it but
 * closed after its release. Tickets point back at the gate, so it must outlive them.
 */
#include "host/intake_gate.h"

#include <vector>

namespace morvask {

// A limit of zero becomes one. timer_ is the last member declared, so its thread starts only once
// the mutex, maps and stop_ exist.
IntakeGate::IntakeGate(std::size_t maxPending, Clock::duration handshakeDeadline, std::size_t maxHeld)
    : maxPending_(maxPending ? maxPending : 1),
      deadline_(handshakeDeadline),
      maxHeld_(maxHeld ? maxHeld : 1),
      timer_([this] { timerLoop(); }) {}

IntakeGate::~IntakeGate() {
    std::multimap<Clock::time_point, std::shared_ptr<Sock>> left;
    {
        std::lock_guard g(m_);
        stop_ = true;
        left.swap(closeAt_);
    }
    cv_.notify_all();
    timer_.join();
    for (auto& [t, s] : left) s->close();
}

IntakeGate::Ticket IntakeGate::enter(std::shared_ptr<Sock> sock, const std::string& source,
                                     std::optional<Clock::time_point> since) {
    std::shared_ptr<Sock> victim;
    std::uint64_t id = 0;
    {
        std::lock_guard g(m_);
        std::size_t same = 0;
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.source != source) continue;
            ++same;
            // Ids grow with arrival, so the first unproved match is the oldest. With a limit of 2
            // and ids 5 (proved) and 6 (not) pending, a newcomer evicts 6.
            if (oldest == pending_.end() && !it->second.proved) oldest = it;
        }
        if (same >= maxPending_) {
            ++evicted_;
            if (oldest == pending_.end()) {
                // The move empties `sock`, so nothing is filed below, id stays 0 and the caller
                // gets an empty ticket.
                victim = std::move(sock);  // all of them have their proof in: the newcomer goes
            } else {
                victim = oldest->second.sock;
                pending_.erase(oldest);
            }
        }
        if (sock) {
            id = nextId_++;
            pending_.emplace(id, Pending{std::move(sock), since.value_or(Clock::now()) + deadline_, source});
        }
    }
    cv_.notify_all();
    if (victim) victim->close();  // its intake thread wakes with eof and ends
    return id ? Ticket(this, id) : Ticket();
}

void IntakeGate::Ticket::proofArrived() {
    if (gate_) gate_->prove(id_);
}

// The entry may already be gone, evicted or expired. Proof spares it from eviction only: the timer
// still closes it at its deadline.
void IntakeGate::prove(std::uint64_t id) {
    std::lock_guard g(m_);
    if (auto it = pending_.find(id); it != pending_.end()) it->second.proved = true;
}

void IntakeGate::Ticket::leave() {
    if (gate_) gate_->leave(id_);
    gate_ = nullptr;
}

// Does nothing when the entry was removed first; ids are not reused, so a late ticket cannot
// remove another connection.
void IntakeGate::leave(std::uint64_t id) {
    std::lock_guard g(m_);
    pending_.erase(id);
}

void IntakeGate::closeLater(std::shared_ptr<Sock> sock, Clock::duration delay) {
    std::shared_ptr<Sock> early;
    {
        std::lock_guard g(m_);
        closeAt_.emplace(Clock::now() + delay, std::move(sock));
        // The map is sorted by due time, so the socket closed early may be the one just added.
        if (closeAt_.size() > maxHeld_) {
            early = std::move(closeAt_.begin()->second);
            closeAt_.erase(closeAt_.begin());
        }
    }
    cv_.notify_all();
    if (early) early->close();
}

void IntakeGate::closePending() {
    std::vector<std::shared_ptr<Sock>> socks;
    {
        std::lock_guard g(m_);
        for (const auto& [id, p] : pending_) socks.push_back(p.sock);
    }
    for (auto& s : socks) s->close();
}

std::size_t IntakeGate::held() const {
    std::lock_guard g(m_);
    return closeAt_.size();
}

std::size_t IntakeGate::pending() const {
    std::lock_guard g(m_);
    return pending_.size();
}

std::size_t IntakeGate::evicted() const {
    std::lock_guard g(m_);
    return evicted_;
}

void IntakeGate::timerLoop() {
    std::unique_lock lk(m_);
    while (!stop_) {
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Sock>> due;
        auto next = Clock::time_point::max();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.deadline <= now) {
                due.push_back(it->second.sock);
                it = pending_.erase(it);
            } else {
                next = std::min(next, it->second.deadline);
                ++it;
            }
        }
        while (!closeAt_.empty() && closeAt_.begin()->first <= now) {
            due.push_back(closeAt_.begin()->second);
            closeAt_.erase(closeAt_.begin());
        }
        if (!closeAt_.empty()) next = std::min(next, closeAt_.begin()->first);
        if (!due.empty()) {
            lk.unlock();
            for (auto& s : due) s->close();
            lk.lock();
            // The maps may have changed while unlocked, so `now` and `next` are stale: scan again
            // before sleeping.
            continue;
        }
        if (next == Clock::time_point::max())
            cv_.wait(lk);
        else
            cv_.wait_until(lk, next);
    }
}

}  // namespace morvask
