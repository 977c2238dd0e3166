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
// Refusals are one line ("OFFLINE" when no host of that ID waits, otherwise
// "ERR <reason>"), after which the connection is shut down for writing and
// closed once the client stops sending or a short linger passes.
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

#include "relay/client_address.h"

namespace morvask::relay {

struct RelayOptions {
    std::string host = "0.0.0.0";
    int port = 7771;                     // 0 picks a free port (logged at start)
    int helloTimeoutMs = 10'000;         // the whole first line must arrive within this
    int drainTimeoutMs = 10'000;         // delivering held bytes after one side closed
    std::size_t maxConnections = 0;      // 0: as many as the open-file limit allows
    std::size_t maxParkedPerId = 32;
    int pipeSize = 1 << 20;              // per direction of a pair; the kernel may give less
    bool verbose = false;                // also log parking and departures of parked hosts
    std::vector<ClientAddress> trustedProxies;  // empty: no PROXY header, every address served
};

// Runs until SIGTERM or SIGINT arrives (the caller blocks both signals first,
// so that they are read from a signalfd). Returns the process exit status:
// 0 after a clean stop, 1 when the listening socket cannot be set up.
int runRelay(const RelayOptions& options);

}  // namespace morvask::relay
