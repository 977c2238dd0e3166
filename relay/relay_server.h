#pragma once
// The relay server's event loop: one thread, one epoll set, every connection
// non-blocking.
//
// A connection first sends one line. "HOST <id>" parks it under that ID, in
// arrival order; "VIEW <id>" takes the oldest live parked connection of that
// ID, sends it "GO", answers the viewer "OK", and from then on the two
// connections are joined: bytes move each way through a kernel pipe with
// splice, never through user memory, and a side whose pipe is full is simply
// not read until the other side takes the bytes (back-pressure). When one
// side closes, what the relay still holds is delivered (within the drain
// limit) and both are closed. A parked connection costs its socket and one
// small record; pipes exist only for joined pairs.
//
// A host may claim its ID: "HOST <id> <key>" is answered with a random
// challenge, and only a correct Ed25519 signature (core/claim_proof.h)
// parks the connection. Such a host is told at pairing where its viewer
// comes from: "GO <address>" (the address alone, "192.0.2.7" or
// "2001:db8::7"; behind proxies the client they name), so that it can
// budget password attempts per viewer; a plain host gets "GO". The first key that proves itself for an ID owns it
// (relay/claims.h; kept in stateFile across restarts, lapsing after 90 days
// unused). For a claimed ID only that key's connections park, so every
// place of the ID is its owner's; plain "HOST <id>" lines and other keys
// get "ERR id taken", and plain connections parked before the claim are
// dropped. Unclaimed IDs work with the plain line as they always have.
//
// Per source (an IPv4 address, or an IPv6 /64; behind proxies the client
// they name) the relay caps the connections held at once, the plain hosts
// parked under one ID and the viewers joined with one ID's hosts, so that
// one address can neither fill an ID's places, nor hold all of a host's
// slots with viewers that never speak, nor take all descriptors.
//
// Refusals are one line ("OFFLINE" when no host of that ID waits, otherwise
// "ERR <reason>"), after which the connection is shut down for writing and
// closed once the client stops sending or a short linger passes. Those under
// the limits (no host waiting, the caps per source, a full ID, a refused
// claim, no room) are logged one by one only the first of each kind in a
// second, and otherwise summed into one line at most once a second.
//
// New claims are limited per source (claimsPerSource at once, then one per
// claimIntervalMs: an office behind one address can still install a few
// hundred machines in a day) and in all (maxClaims); a refused claim gets
// "ERR claim refused" and nothing is stored for it. The pairings of one
// ID's hosts with viewers from one source are limited too (pairingsPerSource
// at once, then one a second: "ERR slow down"), so that viewers who hang up
// at once cannot take every freshly parked connection of a host.
//
// Behind a load balancer (trustedProxies not empty) the relay serves only
// connections from those addresses, and each must begin with a PROXY
// protocol header (v1 or v2, relay/proxy_header.h) naming the real client,
// which the log then shows. A connection from any other address, or one
// whose header is malformed, is refused; the others go on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.h"
#include "relay/client_address.h"

namespace morvask::relay {

struct RelayOptions {
    std::string host = "0.0.0.0";
    int port = kRelayPort;               // 0 picks a free port (logged at start)
    int helloTimeoutMs = 10'000;         // the whole first line must arrive within this
    int drainTimeoutMs = 10'000;         // delivering held bytes after one side closed
    std::size_t maxConnections = 0;      // 0: as many as the open-file limit allows
    std::size_t maxParkedPerId = 32;
    int pipeSize = 1 << 20;              // per direction of a pair; the kernel may give less
    bool verbose = false;                // also log parking and departures of parked hosts
    std::vector<ClientAddress> trustedProxies;  // empty: no PROXY header, every address served
    std::string stateFile;               // the ID claims; empty: kept in memory only
    // Per source; 0 lifts a cap.
    std::size_t maxPerSource = 1024;     // connections held at once ("ERR too many connections")
    std::size_t maxParkedPerSource = 8;  // plain hosts parked under one ID ("ERR too many parked")
    std::size_t maxViewersPerSource = 5; // viewers joined with one ID's hosts ("ERR too many viewers")
    // Pairings of one ID's hosts with viewers from one source: this many at
    // once, then one a second ("ERR slow down"); 0 lifts the cap.
    std::size_t pairingsPerSource = 10;
    // New ID claims from one source: this many at once, then one every
    // claimIntervalMs; and claims in all. Beyond either: "ERR claim refused".
    std::size_t claimsPerSource = 100;
    std::int64_t claimIntervalMs = 120'000;
    std::size_t maxClaims = 1'000'000;
};

// Runs until SIGTERM or SIGINT arrives (the caller blocks both signals first,
// so that they are read from a signalfd). Returns the process exit status:
// 0 after a clean stop, 1 when the listening socket cannot be set up or the
// state file cannot be read.
int runRelay(const RelayOptions& options);

}  // namespace morvask::relay
