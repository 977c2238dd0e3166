#pragma once
// The host's relay slots: while sharing is on, six threads each keep one
// connection parked at the relay server under this computer's machine ID, and
// each serves, on its own thread, the viewer that the relay pairs with it.
//
// Threads: relayHostLoop (any thread) starts the six slot threads
// ("relay-slot", through the given ThreadOwner) and returns. A slot thread runs
// relaySlotLoop until `sharing` is false. Stopping sharing clears `sharing`
// first and then calls closeRelaySockets, which wakes every slot blocked on
// the relay; the slots then end without pausing. state.relaySlotsRunning
// counts the threads that relayHostLoop started and that have not ended;
// the state must outlive them.
//
// The relay address is read with Store::relayAddress() and split with
// splitHostPort(..., kRelayPort) each time a slot connects.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/thread_owner.h"
#include "host/sharing_state.h"
#include "net/sock.h"

namespace morvask {

// Takes over a connection that the relay has paired with a viewer: runs on
// the slot's thread, owns the socket (closes it on every path) and returns
// when the connection is finished. Must not throw. The program passes
// handleIncoming here; who is kRelayWho and viaRelay true.
using RelayHandOff = std::function<void(std::shared_ptr<Sock> sock, std::string who, bool viaRelay)>;

inline constexpr const char* kRelayWho = "relay üzerinden";
// Pause before reconnecting after a failed connect, write or read, and after
// the relay answered something other than "GO".
inline constexpr std::chrono::milliseconds kRelayPauseAfterFailure{3000};
inline constexpr std::chrono::milliseconds kRelayPauseAfterRefusal{5000};

// Starts SharingState::relaySlots threads running relaySlotLoop and returns;
// fewer when `threads` refuses (closed, or no thread to be had).
void relayHostLoop(SharingState& state, RelayHandOff handOff, ThreadOwner& threads = ThreadOwner::program());

// One slot: connect (8 s limit), register the socket, send "HOST <relayId>",
// wait without a time limit for the relay's line; on "GO" hand the
// connection off and reconnect as soon as the hand-off returns, otherwise
// pause (see above) and reconnect, until `sharing` is false. Pauses end
// early when sharing is turned off.
void relaySlotLoop(SharingState& state, const RelayHandOff& handOff);

// Moves the parked slots to the relay address saved now (sharing stays on):
// closes every connection still waiting for "GO", and each slot reconnects
// at once to Store::relayAddress(). Paired connections are left alone.
void reparkRelaySlots(SharingState& state);

// The slots' part of stopping sharing (call after clearing `sharing`):
// closes relaySock and every socket in relaySlotSocks, leaving the list empty.
void closeRelaySockets(SharingState& state);

}  // namespace morvask
