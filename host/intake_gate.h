#pragma once
// Keeps connection intake alive under a flood of connections that never
// finish their handshake (held silent, or trickling a byte at a time).
//
// - At most `maxPending` connections of one source are in the handshake at
//   once; a new one beyond that closes the oldest pending connection of the
//   same source whose proof has not arrived, so a flood from one address
//   cannot keep a viewer from another address out, nor one whose proof is
//   already in (a real handshake takes milliseconds to arrive). When every
//   pending connection of the source has its proof in, the newcomer is
//   closed instead.
// - The whole handshake has one deadline: when it passes, the connection is
//   closed, however slowly its bytes trickle in.
// - A failed attempt's penalty delay is served by closing the connection
//   later from the gate's timer thread, not by a sleeping thread per
//   connection, so penalised connections hold no thread. At most `maxHeld`
//   are held for their delay: a guesser that does not wait for the close
//   would otherwise make the host hold a descriptor for up to 30 seconds per
//   attempt, and run it out of descriptors; beyond the bound the connection
//   due soonest is closed at once.
//
// One timer thread; all calls are thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/sock.h"

namespace morvask {

class IntakeGate {
public:
    using Clock = std::chrono::steady_clock;

    IntakeGate(std::size_t maxPending, Clock::duration handshakeDeadline, std::size_t maxHeld = 256);
    ~IntakeGate();
    IntakeGate(const IntakeGate&) = delete;
    IntakeGate& operator=(const IntakeGate&) = delete;

    // Marks a connection as in its handshake until the ticket is released
    // (destroyed or leave()). May close the oldest pending connection of the
    // same source, or the new one (then the ticket is empty).
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& o) noexcept : gate_(o.gate_), id_(o.id_) { o.gate_ = nullptr; }
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() { leave(); }
        void leave();
        // The viewer's proof has arrived: never evicted from now on.
        void proofArrived();

    private:
        friend class IntakeGate;
        Ticket(IntakeGate* g, std::uint64_t id) : gate_(g), id_(id) {}
        IntakeGate* gate_ = nullptr;
        std::uint64_t id_ = 0;
    };
    // The deadline counts from `since` (the hello), by default now.
    Ticket enter(std::shared_ptr<Sock> sock, const std::string& source = {},
                 std::optional<Clock::time_point> since = std::nullopt);

    // Closes the socket after `delay` from the timer thread (sooner when
    // more than maxHeld are waiting).
    void closeLater(std::shared_ptr<Sock> sock, Clock::duration delay);
    std::size_t held() const;

    std::size_t pending() const;
    std::size_t evicted() const;
    // Closes every connection in its handshake now (sharing stopped): their
    // intake threads wake and end. Their tickets stay valid.
    void closePending();

private:
    void leave(std::uint64_t id);
    void prove(std::uint64_t id);
    void timerLoop();

    struct Pending {
        std::shared_ptr<Sock> sock;
        Clock::time_point deadline;
        std::string source;
        bool proved = false;
    };

    const std::size_t maxPending_;
    const Clock::duration deadline_;
    const std::size_t maxHeld_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, Pending> pending_;                               // by arrival order
    std::multimap<Clock::time_point, std::shared_ptr<Sock>> closeAt_;        // penalties
    std::size_t evicted_ = 0;
    bool stop_ = false;
    std::thread timer_;
};

}  // namespace morvask
