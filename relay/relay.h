#pragma once
// The relay server's state and the event loop's steps, shared by the files
// that implement them; only runRelay (relay/relay_server.h) uses the class.
//
// Threads: everything runs on the one thread that called run(); nothing here
// is locked. The claims writer (relay/claims_writer.h) writes the state file
// on a thread of its own from changes handed to it. Ownership: the Relay owns every socket, pipe and record. A
// closed connection or finished pair is moved to deadConns_/deadPairs_ and
// freed only after the current batch of epoll events, because events for it
// may still be queued in that batch (each handler checks `dead` first).
//
// A connection goes hello -> (proof) -> parked -> paired, or hello ->
// paired for a viewer, and ends through refuse (linger, then close),
// quietClose or finish. The files, by job:
//   relay_loop.cpp       set-up, the event loop, accepting, deadlines, stop
//   relay_admission.cpp  the PROXY header, the first line, per-source caps,
//                        the claim challenge, parking and taking parked hosts
//   relay_pairing.cpp    joining a viewer with a host and moving their bytes
//   relay_closing.cpp    refusals, lingering and closing connections
//   relay_state_file.cpp the ID claims' state file (written by the claims
//                        writer's thread, the one other thread) and their lapsing
#include <sys/epoll.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/claims.h"
#include "relay/claims_writer.h"
#include "relay/records.h"
#include "relay/refusal_tally.h"
#include "relay/relay_server.h"
#include "relay/request_line.h"
#include "relay/source_rates.h"

namespace morvask::relay {

class Relay {
public:
    explicit Relay(const RelayOptions& o)
        : opt_(o),
          pairings_(static_cast<double>(o.pairingsPerSource), 1000),
          newClaims_(static_cast<double>(o.claimsPerSource), o.claimIntervalMs) {}
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    int run();

private:
    // relay_loop.cpp
    bool setUp();
    int nextTimeout() const;
    void dispatch(const epoll_event& ev);
    void acceptAll();
    void shedOne();
    void onSignal();
    void expire();
    void closeAll();
    // relay_admission.cpp
    void onHello(Conn* c, std::uint32_t events);
    bool takeProxyHeader(Conn* c, std::uint32_t events);
    bool takePeeked(int fd, std::size_t n);
    bool trusted(const ClientAddress& a) const;
    void onRequest(Conn* c, const std::string& line);
    bool admitSource(Conn* c);
    void parkPlain(Conn* c, std::uint32_t id);
    void challenge(Conn* c, const Request& req);
    void onSignature(Conn* c, const std::string& line);
    bool mayClaim(const Conn* c, std::string* why);
    void reserveClaim(const Conn* c, Proof& proof);
    void dropPlain(std::uint32_t id);
    void park(Conn* c, std::uint32_t id, bool keyed);
    std::size_t parkedFrom(std::uint32_t id, const ClientAddress& from) const;
    void onParked(Conn* c, std::uint32_t events);
    Conn* takeParked(std::uint32_t id);
    // relay_pairing.cpp
    void join(Conn* viewer, std::uint32_t id);
    void pump(Pair* p);
    bool move(Pair* p, int d);
    void startClosing(Pair* p);
    void finish(Pair* p, const char* why);
    // relay_closing.cpp
    void refuse(Conn* c, std::string_view line, const std::string& why);
    // A refusal under the limits: logged through the tally.
    void refuseUnder(Conn* c, RefusalTally::Kind kind, std::string_view line, const std::string& why);
    // Says `line` and lingers, without a log line.
    void refuseQuietly(Conn* c, std::string_view line);
    // Logs a refusal under the limits (the first of its kind in a second),
    // or counts it for the next summary.
    void tallyRefusal(RefusalTally::Kind kind, const std::string& who, const std::string& why);
    // Forgets c's pending proof, giving back what it reserved.
    void dropProof(Conn* c);
    void onLinger(Conn* c);
    void quietClose(Conn* c, const char* why);
    void closeConn(Conn* c);
    void detach(Conn* c);
    // relay_state_file.cpp
    bool loadClaims();
    void claimsChanged(bool urgent);
    void saveClaims();
    void claimHousekeeping();

    RelayOptions opt_;
    std::size_t maxConns_ = 0;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int signalFd_ = -1;
    int spareFd_ = -1;
    bool stopping_ = false;

    std::list<Conn> conns_;
    std::list<Conn> deadConns_;  // freed after the current batch of events
    std::list<Pair> pairs_;
    std::list<Pair> deadPairs_;
    std::size_t connCount_ = 0;
    ConnList hello_;
    ConnList linger_;
    PairList drain_;
    TurnList again_;
    std::unordered_map<std::uint32_t, ConnList> parked_;
    std::unordered_map<Conn*, Proof> proofs_;  // connections that owe a signature
    std::unordered_map<Source, std::uint32_t, SourceHash> perSource_;
    std::unordered_map<ViewKey, std::uint32_t, ViewKeyHash> views_;
    SourceRates<ViewKey, ViewKeyHash> pairings_;  // pairings per source and ID
    SourceRates<Source, SourceHash> newClaims_;    // new claims per source
    std::size_t reservedClaims_ = 0;               // new claims whose signature is awaited
    RefusalTally tally_;
    Claims claims_;
    std::unique_ptr<ClaimsWriter> writer_;  // with a state file
    bool sweeping_ = false;                 // a pass over the claims for lapsed ones is under way
    std::size_t sweptLapsed_ = 0;
    std::int64_t saveAt_ = -1;     // steady ms when the state file is due; -1: nothing to write
    std::int64_t lastSave_ = 0;
    std::int64_t sweepAt_ = 0;
    std::string claimsNote_;  // for the first log line
    std::array<char, 65536> sink_{};
};

}  // namespace morvask::relay
