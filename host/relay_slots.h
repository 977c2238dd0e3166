#pragma once
// The host's relay slots: while sharing is on, six threads each keep one
// connection parked at the relay server under this computer's machine ID, and
// each serves, on its own thread, the viewer that the relay pairs with it.
//
// Threads: RelaySlots owns the slots' threads. RelaySlots::start (any
// thread) loads the machine key, starts the six slot threads ("relay-slot")
// and returns; startInBackground does the same on a thread of its own
// ("relay-start"), since loading the key may ask the Secret Service. A slot
// thread runs relaySlotLoop until `sharing` is false. Stopping sharing
// clears `sharing` first and then calls RelaySlots::stop (closeRelaySockets),
// which wakes every slot blocked on the relay; the slots then end without
// pausing. RelaySlots' destructor stops them and joins them; the state must
// outlive the RelaySlots.
//
// The ID at the relay: with a machine key (core/machine_key.h) a slot
// announces "HOST <id> <key>", signs the relay's challenge and so parks only
// as the owner of the ID, which nobody else can then park under. A relay
// that refuses that line as unknown (one built before claims), or that says
// nothing to it within kRelayChallengeWait (one that takes the whole rest of
// the line for the ID and parks the connection silently under it), is
// spoken to with the plain "HOST <id>" for the rest of the period of
// sharing, and the status line says that the ID is not protected there; so
// it does without a Secret Service to keep the key in. The same when the
// relay refuses a new claim ("ERR claim refused": it takes only so many new
// claims from one address, and so many in all), with its own notice. A relay that says the ID belongs to
// another key ("ERR id taken") is told so on the status line, and the slots
// ask again only every kRelayPauseAfterIdTaken.
//
// The relay address is read with Store::relayAddress() (or the options'
// `address`) and split with splitHostPort(..., kRelayPort) each time a slot
// connects, so that re-parking reaches a newly saved address.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/machine_key.h"
#include "core/thread_owner.h"
#include "host/host_ui.h"
#include "host/sharing_state.h"
#include "net/sock.h"

namespace morvask {

// Takes over a connection that the relay has paired with a viewer: runs on
// the slot's thread and owns the socket from then on (closes it on every
// path). The slot parks its next connection when this returns, so the
// program's (handleIncoming) only hands the connection to intake and
// returns at once. Must not throw. who is kRelayWho, viaRelay true, and
// `address` the viewer's address as the relay said it on the pairing line
// ("GO <address>", which our relay says to a host parked with the keyed
// line), empty when it did not.
using RelayHandOff =
    std::function<void(std::shared_ptr<Sock> sock, std::string who, bool viaRelay, std::string address)>;
// Puts a notice about the ID (relayNoKeyStore, relayWithoutClaims,
// relayClaimRefused, relayIdTaken) on the status line; called from slot
// threads, at most once per notice and period of sharing. Must not block.
using RelayStatus = std::function<void(const HostStatus& status)>;

inline constexpr const char* kRelayWho = "relay üzerinden";
// Pause before reconnecting after a failed connect, write or read, and after
// the relay answered something other than "GO".
inline constexpr std::chrono::milliseconds kRelayPauseAfterFailure{3000};
inline constexpr std::chrono::milliseconds kRelayPauseAfterRefusal{5000};
// After "ERR id taken": the claim of another key lapses only after months
// without use, so asking often would only load the relay.
inline constexpr std::chrono::milliseconds kRelayPauseAfterIdTaken{600'000};
// How long a keyed line waits for the relay's challenge, which a relay that
// knows the line sends at once.
inline constexpr std::chrono::milliseconds kRelayChallengeWait{5000};

inline constexpr const char* kRelayClaimRefusedLine = "ERR claim refused";

// What the slots of one period of sharing share.
struct RelayClaim {
    std::shared_ptr<const MachineKey> key;  // null: the plain line only
    RelayStatus status;                     // may be empty
    std::atomic<bool> plainOnly{false};     // the relay does not know the keyed line
    std::atomic<bool> toldUnprotected{false};
    std::atomic<bool> toldTaken{false};
    std::function<std::string()> address;  // unset: Store::relayAddress
};

struct RelaySlotOptions {
    RelayStatus status;
    // Makes the machine key once per period of sharing (on the starter
    // thread); null: the plain line. Unset: MachineKey::loadOrCreate.
    std::function<std::shared_ptr<const MachineKey>()> machineKey;
    // The relay address, asked at every connection. Unset: Store::relayAddress.
    std::function<std::string()> address;
};

// The slots' part of stopping sharing (call after clearing `sharing`):
// closes relaySock and every socket in relaySlotSocks, leaving the list empty.
void closeRelaySockets(SharingState& state);

// The relay slots of one SharingState, and their threads.
class RelaySlots {
public:
    explicit RelaySlots(SharingState& state) : state_(state) {}
    // Stops the slots and joins every thread they run on.
    ~RelaySlots();
    RelaySlots(const RelaySlots&) = delete;
    RelaySlots& operator=(const RelaySlots&) = delete;

    // Loads the machine key and starts SharingState::relaySlots threads
    // running relaySlotLoop, then returns; fewer when no thread can be had
    // (or after close()).
    void start(RelayHandOff handOff, RelaySlotOptions options = {});
    // The same on a thread of the slots' own ("relay-start"); returns at once.
    void startInBackground(RelayHandOff handOff, RelaySlotOptions options = {});
    // Wakes every slot (closeRelaySockets); call after clearing `sharing`.
    void stop() { closeRelaySockets(state_); }
    // From now on start() starts nothing (the program is ending).
    void close() { threads_.close(); }

    // Threads of the slots (and a "relay-start") still running.
    std::size_t running() const { return threads_.running(); }
    // Waits until none is left or the time is up; true if none is.
    bool waitEnd(std::chrono::milliseconds limit) { return threads_.waitAll(limit); }
    // Calls `done` once none runs (after close()).
    void whenAllEnded(std::function<void()> done) { threads_.whenAllEnded(std::move(done)); }

private:
    SharingState& state_;
    ThreadOwner threads_;  // last: joined while what its threads use exists
};

// One slot: connect (8 s limit), register the socket, announce the ID (and
// prove the key, see above), wait without a time limit for the relay's
// line; on "GO" (after the keyed line also "GO <address>") hand the
// connection off and reconnect as soon as the hand-off returns, otherwise
// pause (see above) and reconnect, until `sharing` is false. Pauses end early when sharing is turned off. Without
// a claim the plain line is used.
void relaySlotLoop(SharingState& state, const RelayHandOff& handOff, const std::shared_ptr<RelayClaim>& claim = {});

// Moves the parked slots to the relay address saved now (sharing stays on):
// closes every connection still waiting for "GO", and each slot reconnects
// at once to Store::relayAddress(). Paired connections are left alone.
void reparkRelaySlots(SharingState& state);


}  // namespace morvask
