#pragma once
// The relay's records of its clients: a connection (Conn), two joined
// connections (Pair), a keyed host's pending proof (Proof), and the keys of
// the per-source counts (Source, ViewKey). Plain data: the Relay owns every
// record (in std::lists, so that pointers stay valid until it frees them
// after a batch of events) and alone touches them, on its one thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "core/claim_proof.h"
#include "relay/client_address.h"
#include "relay/intrusive_list.h"
#include "relay/relay_io.h"

namespace morvask::relay {

struct Pair;

// One client connection. Kept small: a parked host costs this record, its
// socket and its place in the ID's queue, nothing more.
struct Conn {
    enum class State : std::uint8_t { hello, parked, paired, linger, loose };
    std::list<Conn>::iterator self;
    Links<Conn> wait;  // hello list, the ID's parked queue or the linger list, by state
    std::int64_t deadline = 0;
    Pair* pair = nullptr;
    ClientAddress from;  // the peer, or the client a trusted proxy named
    std::uint32_t id = 0;
    std::uint32_t discarded = 0;  // bytes dropped while lingering
    int fd = -1;
    State state = State::hello;
    std::uint8_t side = 0;
    bool dead = false;
    bool awaitsProxyHeader = false;
    bool keyed = false;    // parked after proving the ID's key
    bool counted = false;  // counted in its source's connections
};

// A keyed host between its first line and its signature.
struct Proof {
    std::uint32_t id = 0;
    PublicKey key{};
    Challenge challenge{};
    bool reserved = false;  // holds a unit of its source's new claims and a place in the table
};

// Where a connection comes from, for the per-source caps: an IPv4 address,
// or the /64 of an IPv6 address (one subscriber's usual share).
struct Source {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const Source&) const = default;
};

inline Source sourceOf(const ClientAddress& a) {
    Source s;
    s.hi = a.family;
    const std::size_t n = a.family == 4 ? 4 : 8;
    for (std::size_t i = 0; i < n; ++i) s.lo = (s.lo << 8) | a.bytes[i];
    return s;
}

struct SourceHash {
    std::size_t operator()(const Source& s) const { return std::hash<std::uint64_t>()(s.lo * 0x9E3779B97F4A7C15ull ^ s.hi); }
};

// Viewers of one ID from one source.
struct ViewKey {
    Source from;
    std::uint32_t id = 0;
    bool operator==(const ViewKey&) const = default;
};

struct ViewKeyHash {
    std::size_t operator()(const ViewKey& k) const { return SourceHash()(k.from) ^ (std::size_t{k.id} * 0x85EBCA6Bu); }
};

// The client as the log names it.
inline std::string who(const Conn* c) { return c->from.valid() ? c->from.text() : peerText(c->fd); }

// Two joined connections. Direction d carries bytes from side[d] to
// side[1 - d] through pipe d; side 0 is the host, side 1 the viewer.
struct Pair {
    std::list<Pair>::iterator self;
    Links<Pair> wait;   // the drain list, once closing
    Links<Pair> again;  // the list of pairs that used up their turn
    bool queued = false;
    Conn* side[2] = {nullptr, nullptr};
    int pipeR[2] = {-1, -1};
    int pipeW[2] = {-1, -1};
    std::size_t cap[2] = {0, 0};
    std::size_t held[2] = {0, 0};  // bytes in pipe d
    std::uint64_t moved[2] = {0, 0};
    bool ended[2] = {false, false};   // side s sends no more
    bool broken[2] = {false, false};  // side s takes no more
    bool closing = false;
    bool dead = false;
    std::int64_t deadline = 0;
    std::int64_t started = 0;
    std::uint32_t id = 0;
    bool viewerCounted = false;  // counted in the Relay's viewers per source
};

using ConnList = IList<Conn, &Conn::wait>;
using PairList = IList<Pair, &Pair::wait>;
using TurnList = IList<Pair, &Pair::again>;

}  // namespace morvask::relay
