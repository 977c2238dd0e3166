#include "host/relay_slots.h"

#include <algorithm>
#include <thread>

#include "core/error.h"
#include "core/ids.h"
#include "core/store.h"
#include "net/relay_client.h"

namespace morvask {

namespace {

// Sleeps for d, or less once sharing has been turned off.
void pause(const SharingState& state, std::chrono::milliseconds d) {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + d;
    while (state.sharing) {
        const auto now = clock::now();
        if (now >= end) return;
        std::this_thread::sleep_until(std::min(end, now + std::chrono::milliseconds(50)));
    }
}

// Takes sock off the parked list; false when reparkRelaySlots took it first.
bool unpark(SharingState& state, const std::shared_ptr<Sock>& sock) {
    std::lock_guard g(state.peersLock);
    auto& v = state.relayParked;
    const auto it = std::find(v.begin(), v.end(), sock);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

void unregister(SharingState& state, const std::shared_ptr<Sock>& sock) {
    std::lock_guard g(state.peersLock);
    auto& v = state.relaySlotSocks;
    v.erase(std::remove(v.begin(), v.end(), sock), v.end());
}

}  // namespace

void relayHostLoop(SharingState& state, RelayHandOff handOff, ThreadOwner& threads) {
    for (int i = 0; i < SharingState::relaySlots; ++i) {
        state.relaySlotsRunning.fetch_add(1);
        const bool started = threads.spawn("relay-slot", [&state, handOff]() mutable {
            {
                const RelayHandOff mine = std::move(handOff);
                relaySlotLoop(state, mine);
            }
            state.relaySlotsRunning.fetch_sub(1);  // the last use of state
        });
        if (!started) state.relaySlotsRunning.fetch_sub(1);
    }
}

void relaySlotLoop(SharingState& state, const RelayHandOff& handOff) {
    if (!state.sharing) return;
    for (;;) {
        const HostPort relay = splitHostPort(Store::relayAddress(), kRelayPort);
        std::shared_ptr<Sock> sock;
        try {
            sock = Sock::connect(relay.host, relay.port, kRelayConnectTimeout);
        } catch (const VurError&) {
            if (state.sharing) pause(state, kRelayPauseAfterFailure);
        }
        if (sock) {
            state.relaySock.set(sock);
            {
                std::lock_guard g(state.peersLock);
                state.relaySlotSocks.push_back(sock);
                state.relayParked.push_back(sock);
            }
            bool go = false;
            // Sharing may have been stopped after it closed the registered
            // sockets and before this one was registered: then nobody else
            // would ever close it.
            if (state.sharing) {
                sock->keepAlive();
                bool failed = false;
                try {
                    sock->writeLine("HOST " + state.relayId.get());
                    go = sock->readLine() == "GO";  // no time limit: parked until paired
                } catch (const VurError&) {
                    failed = true;
                }
                // A slot moved to a new address reconnects without pausing.
                const bool reparked = !unpark(state, sock);
                if (!go && !reparked && state.sharing)
                    pause(state, failed ? kRelayPauseAfterFailure : kRelayPauseAfterRefusal);
            } else {
                unpark(state, sock);
            }
            if (go) handOff(sock, kRelayWho, true);
            unregister(state, sock);
            sock->close();
        }
        if (!state.sharing) return;
    }
}

void reparkRelaySlots(SharingState& state) {
    std::vector<std::shared_ptr<Sock>> parked;
    {
        std::lock_guard g(state.peersLock);
        parked.swap(state.relayParked);
    }
    for (auto& s : parked) s->close();
}

void closeRelaySockets(SharingState& state) {
    if (auto s = state.relaySock.get()) s->close();
    std::vector<std::shared_ptr<Sock>> socks;
    {
        std::lock_guard g(state.peersLock);
        socks.swap(state.relaySlotSocks);
        state.relayParked.clear();
    }
    for (auto& s : socks) s->close();
}

}  // namespace morvask
