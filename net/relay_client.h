#pragma once
// The viewer's side of the relay rendezvous: ask the relay server for the
// host with a machine ID and get back a connection that leads to that host.
//
// Runs on the connecting thread and blocks it: up to 8 seconds to connect,
// then up to 15 seconds for the relay's answer. The returned socket still has
// the 15-second receive timeout; the caller sets its own for the handshake
// and owns the socket from then on (closes it on every path). On failure the
// socket is already closed.
#include <memory>
#include <string>

#include "net/sock.h"

namespace morvask {

inline constexpr int kRelayConnectTimeout = 8;  // seconds, both sides
inline constexpr int kRelayReplyTimeout = 15;   // seconds the viewer waits for the relay's line

// relayAddress: "host:port" (split with splitHostPort and kRelayPort here).
// target: the ID as typed; every space is removed, nothing else is changed
// or checked. Sends "VIEW <id>\n" and accepts exactly "OK" (a carriage return
// before the line feed is dropped). Throws ConnectionError: Sock::connect's
// errors, hostOffline for any other reply, closed when the relay closes or
// stays silent, badData for a reply over 128 bytes. A raised `stop` ends the
// connect (as Sock::connect) and the wait for the answer (closed) at once.
std::shared_ptr<Sock> relayRequest(const std::string& relayAddress, const std::string& target,
                                   const StopSignal* stop = nullptr);

}  // namespace morvask
