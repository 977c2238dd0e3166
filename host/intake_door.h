#pragma once
// The door of connection intake: one thread with one epoll set takes every
// new connection (accepted on the direct port, or handed over by a relay
// slot the moment the relay paired it), sends it the hello and waits for
// the viewer's first answer (32 bytes) without a thread of its own. Only a
// connection whose first answer has arrived is handed on (Answered), to be
// evaluated on a thread of the intake's.
//
// So connections that never answer cost a socket and a small record, and
// what they may hold is bounded:
// - a source whose budget could not evaluate another attempt now, counting
//   those of its connections that already wait for their answers
//   (`mayEvaluate` says no), is turned away at the door: the connection is
//   accepted and closed at once, before any random bytes, hello or thread;
//   an address turned away kStrikes times within a second (a flood, not a
//   person) has its new connections dropped by the kernel for the next
//   second (SourceFilter), so that the flood costs even the accept no more;
// - at most `perSource` connections of one source wait for their answer; a
//   newcomer beyond that closes the oldest of them (a viewer behind the same
//   address as a flood still gets in: its answer comes at once);
// - at most `inAll` wait in all; beyond, a newcomer closes the oldest waiting
//   connection of the source that has the most waiting, or goes itself when
//   its own source has as many (each source keeps a fair share);
// - a connection whose answer has not come within `firstAnswer` is closed:
//   the viewer types its password before it connects, so its answer comes
//   one round trip after the hello, well within the handshake's deadline.
// Whatever it closes under these limits is reported (`dropped`), never
// logged one by one.
//
// Sources: a viewer's IPv4 address, or the /64 of its IPv6 address (one
// subscriber's usual share); a relay connection whose address the relay
// did not say has the source kRelaySource (all of them share it).
//
// Threads: run() on the "intake-loop" thread, once (one door per period of
// sharing); every other method from any thread. stop() ends run(): every
// connection still waiting is closed; the listener stays the caller's (it
// is only held while run() waits on it). A relay connection handed over
// when the door does not run any more is closed at once. The callbacks run
// on the door's thread and must not block.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "host/attempt_budget.h"
#include "host/attempt_log.h"
#include "net/listener.h"
#include "net/sock.h"

namespace morvask {

class IntakeDoor {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kRelaySource = AttemptBudget::kRelay;
    static constexpr int kStrikes = 16;
    static constexpr std::chrono::seconds kBlockFor{1};

    struct Limits {
        std::size_t perSource = 8;
        std::size_t inAll = 512;
        std::chrono::milliseconds firstAnswer{5000};
    };

    // A connection whose first answer has arrived; the socket is blocking
    // and the receiver owns it.
    struct Answered {
        std::shared_ptr<Sock> sock;
        Bytes hello;
        Bytes answer;
        std::string who;      // how the viewer is named to the user
        std::string address;  // the viewer's address; empty when unknown (relay)
        std::string source;
        bool viaRelay = false;
        Clock::time_point helloAt;
    };

    struct Callbacks {
        // Whether an attempt of `source` could be evaluated now with
        // `waiting` of its connections already waiting for their answers;
        // unset: always.
        std::function<bool(const std::string& source, std::size_t waiting)> mayEvaluate;
        std::function<void(Answered)> answered;                      // unset: closed
        std::function<void(AttemptLog::Drop, const std::string& address, bool viaRelay)> dropped;
        std::function<void()> tick;  // about once a second while run() goes on
        bool offerV2 = true;         // the hello announces the second handshake
    };

    IntakeDoor(Limits limits, Callbacks callbacks);
    ~IntakeDoor();
    IntakeDoor(const IntakeDoor&) = delete;
    IntakeDoor& operator=(const IntakeDoor&) = delete;

    // Serves `listener` (may be null: relay connections only) and the relay
    // connections handed over until stop().
    void run(const std::shared_ptr<Listener>& listener);
    // A connection the relay has just paired: `address` is the viewer's as
    // the relay said it, empty when it did not.
    void takeRelay(std::shared_ptr<Sock> sock, const std::string& who, const std::string& address);
    void stop();

    // Connections waiting for their first answer now.
    std::size_t waiting() const;

    // The budget's name for an address; empty when it is not an IPv4 or
    // IPv6 address.
    static std::string sourceOf(const std::string& address);

private:
    struct Waiting {
        std::shared_ptr<Sock> sock;
        int fd = -1;  // held (Sock::holdDescriptor) while waiting here
        std::string who, address, source;
        bool viaRelay = false;
        Bytes hello;
        std::uint8_t answer[32] = {};
        std::size_t got = 0;
        Clock::time_point helloAt;
    };
    struct Handed {
        std::shared_ptr<Sock> sock;
        std::string who, address;
    };

    void acceptAll(int listenFd);
    // An address turned away at the door: blocked once it is a flood.
    void strike(std::uint32_t address, Clock::time_point now);
    // Ends blocks that are over and gives the kernel the list when it
    // changed; the next time a block ends.
    std::optional<Clock::time_point> updateBlocks(int listenFd, Clock::time_point now);
    // Greets a new connection (or turns it away); takes `sock`.
    void admit(std::shared_ptr<Sock> sock, std::string who, std::string address, bool viaRelay);
    // Room for one more of `source`: false when the newcomer must go.
    // `named`: the newcomer as the log names it.
    bool makeRoom(const std::string& source, const std::string& named, bool viaRelay);
    void read(std::uint64_t id);
    // Forgets the connections of `source` whose viewers have hung up.
    void reapHungUp(const std::string& source);
    void drop(std::uint64_t id, AttemptLog::Drop why);
    void forget(std::uint64_t id, bool close);
    void expire();
    void report(AttemptLog::Drop why, const std::string& address, bool viaRelay);
    std::size_t waitingFrom(const std::string& source) const;

    const Limits limits_;
    const Callbacks cb_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: stop() and relay hand-overs

    mutable std::mutex m_;  // guards handed_, stopped_, ran_, count_
    std::vector<Handed> handed_;
    bool stopped_ = false;
    bool ran_ = false;
    std::size_t count_ = 0;  // waiting_.size(), for other threads

    // The door's thread only.
    std::uint64_t nextId_ = 2;  // 0 and 1 tag the wake-up and the listener
    bool acceptFailed_ = false;     // the listener was shut down or failed for good
    bool outOfDescriptors_ = false; // accepting must pause a moment
    std::map<std::uint64_t, Waiting> waiting_;  // by arrival: also by deadline
    std::unordered_map<std::string, std::set<std::uint64_t>> bySource_;
    std::set<std::pair<std::size_t, std::string>> sizes_;  // waiting per source, for the fair share
    struct Strikes {
        int count = 0;
        Clock::time_point since;
    };
    std::unordered_map<std::uint32_t, Strikes> strikes_;        // IPv4 address (network order)
    std::map<std::uint32_t, Clock::time_point> blocked_;        // until when
    bool blocksChanged_ = false;
};

}  // namespace morvask
