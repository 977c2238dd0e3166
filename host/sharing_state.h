#pragma once
// The state where sharing control, intake, the host sessions, the relay slots
// and the frame broadcast meet. One instance lives as long as the program
// (the application owns it; the headless host and tests make their own).
//
// Flags and counters shared without a lock are atomics; texts and handles
// replaced on one thread and read on others are handed over whole. peersLock
// guards hostPeers, relaySlotSocks and the start of the broadcast; a holder
// copies what it needs and releases the lock before sending, closing or
// calling out. No lock is held while another is taken.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/handover.h"
#include "net/listener.h"
#include "net/sock.h"
#include "net/stop_signal.h"

namespace morvask {

class Peer;

// One viewer connected to this computer.
struct HostViewer {
    std::shared_ptr<Peer> peer;
    bool viaRelay = false;
    std::string who;                     // the address text shown for the session
    std::atomic<bool> needsFull{true};   // the next frame to it must be complete
    std::atomic<int> quality{55};        // JPEG quality it asked for
};

struct SharingState {
    static constexpr int kQuality = 55;
    static constexpr int relaySlots = 6;

    std::atomic<bool> sharing{false};
    std::atomic<bool> viewOnly{false};
    std::atomic<bool> forceFull{false};
    std::atomic<int> quality{kQuality};
    Handover<std::string> oneTimePassword;
    Handover<std::optional<std::string>> unattendedPassword;
    Handover<std::string> relayId;
    std::atomic<int> fails{0};
    Handover<std::shared_ptr<Listener>> listener;
    Handover<std::shared_ptr<Sock>> relaySock;
    // Raised by closeRelaySockets: wakes the relay slots in their connect
    // and in their pauses. A new one for each period of sharing.
    Handover<std::shared_ptr<StopSignal>> relayStop{std::make_shared<StopSignal>()};

    std::mutex peersLock;
    std::vector<std::shared_ptr<HostViewer>> hostPeers;       // under peersLock
    std::vector<std::shared_ptr<Sock>> relaySlotSocks;         // under peersLock
    // The relay slots' sockets still waiting for "GO" (also in relaySlotSocks).
    std::vector<std::shared_ptr<Sock>> relayParked;            // under peersLock
    std::atomic<bool> broadcastRunning{false};
    // Number of the latest broadcast run (set under peersLock); an older
    // run that sees another number stops.
    std::atomic<std::uint64_t> broadcastRun{0};

    std::size_t viewerCount() {
        std::lock_guard g(peersLock);
        return hostPeers.size();
    }
    std::vector<std::shared_ptr<HostViewer>> viewerSnapshot() {
        std::lock_guard g(peersLock);
        return hostPeers;
    }
};

}  // namespace morvask
