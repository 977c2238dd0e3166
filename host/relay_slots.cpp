#include "host/relay_slots.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "core/claim_proof.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/store.h"
#include "net/relay_client.h"

namespace morvask {

namespace {

// Sleeps for d, or less once sharing has been turned off.
// Ends early when sharing stops (the stop signal is raised then).
void pause(const SharingState& state, const StopSignal& stop, std::chrono::milliseconds d) {
    if (state.sharing) stop.waitFor(d);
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

// How one announcement at the relay ended.
enum class Outcome {
    go,        // paired: the connection now carries a viewer's bytes
    refused,   // any other answer: pause, then try again as before
    idTaken,   // another key owns the ID at this relay
    fallBack,  // the relay does not know the keyed line: use the plain one
    claimRefused,  // the relay takes no new claim from us now: use the plain one
};

// Each notice once per period of sharing.
void tell(RelayClaim* claim, std::atomic<bool> RelayClaim::*told, HostStatus::Code notice, const std::string& id) {
    if (!claim || !claim->status || (claim->*told).exchange(true)) return;
    claim->status({.code = notice, .id = id});
}

Outcome answer(const std::string& line) {
    if (line == "GO") return Outcome::go;
    if (line == "ERR id taken") return Outcome::idTaken;
    if (line == kRelayClaimRefusedLine) return Outcome::claimRefused;
    return Outcome::refused;
}

// The pairing line after the keyed line: "GO", or "GO " and the viewer's
// address (kept only when it reads as an IPv4 or IPv6 address).
Outcome keyedAnswer(const std::string& line, std::string* address) {
    if (line.starts_with("GO ")) {
        const std::string said = line.substr(3);
        in6_addr a6{};
        in_addr a4{};
        if (::inet_pton(AF_INET, said.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, said.c_str(), &a6) == 1)
            *address = said;
        return Outcome::go;
    }
    return answer(line);
}

// A refusal that a relay which knows claims gives to a keyed line for
// reasons of its own load: the keyed line is still right.
bool passingRefusal(const std::string& line) {
    return line == "ERR busy" || line == "ERR full" || line == "ERR timeout" || line.starts_with("ERR too many");
}

// Announces the ID on sock and waits, without a time limit, for the relay
// to pair it. Throws ConnectionError when the connection fails.
Outcome announce(Sock& sock, const std::string& id, RelayClaim* claim, std::string* address) {
    if (!claim || !claim->key || claim->plainOnly) {
        sock.writeLine("HOST " + id);
        return answer(sock.readLine());
    }
    const MachineKey& key = *claim->key;
    sock.writeLine("HOST " + id + " " + base64(key.publicKey()));
    // A relay that knows the keyed line challenges it at once. One that does
    // not may take the whole rest of the line for the ID and keep the
    // connection parked under it without a word, where no viewer would ever
    // ask for it.
    if (!sock.waitReadable(static_cast<int>(kRelayChallengeWait.count()))) return Outcome::fallBack;
    const std::string first = sock.readLine();
    if (first.starts_with(kChallengeVerb)) {
        const auto challenge = base64As<Challenge>(std::string_view(first).substr(kChallengeVerb.size()));
        if (!challenge) return Outcome::refused;
        sock.writeLine(std::string(kSignatureVerb) + base64(key.proveClaim(*challenge, id)));
        return keyedAnswer(sock.readLine(), address);
    }
    if (first == "GO") {
        // Parked and paired without a challenge: this relay took the line
        // for a plain one.
        claim->plainOnly = true;
        tell(claim, &RelayClaim::toldUnprotected, HostStatus::Code::relayWithoutClaims, id);
        return Outcome::go;
    }
    if (first == "ERR id taken") return Outcome::idTaken;
    if (first == kRelayClaimRefusedLine) return Outcome::claimRefused;
    if (passingRefusal(first)) return Outcome::refused;
    return Outcome::fallBack;
}

}  // namespace

RelaySlots::~RelaySlots() {
    threads_.close();
    stop();
    // threads_ joins the slots now.
}

void RelaySlots::start(RelayHandOff handOff, RelaySlotOptions options) {
    auto claim = std::make_shared<RelayClaim>();
    claim->status = std::move(options.status);
    claim->address = std::move(options.address);
    claim->key = options.machineKey ? options.machineKey() : MachineKey::loadOrCreate();
    if (!claim->key)
        tell(claim.get(), &RelayClaim::toldUnprotected, HostStatus::Code::relayNoKeyStore, state_.relayId.get());
    // This period of sharing's; stopping it raises this one.
    state_.relayStop.set(std::make_shared<StopSignal>());
    for (int i = 0; i < SharingState::relaySlots; ++i)
        threads_.spawn("relay-slot", [this, handOff, claim] { relaySlotLoop(state_, handOff, claim); });
}

void RelaySlots::startInBackground(RelayHandOff handOff, RelaySlotOptions options) {
    threads_.spawn("relay-start", [this, handOff = std::move(handOff), options = std::move(options)]() mutable {
        start(std::move(handOff), std::move(options));
    });
}

void relaySlotLoop(SharingState& state, const RelayHandOff& handOff, const std::shared_ptr<RelayClaim>& claim) {
    // Raised when this period of sharing ends; a slot that outlives its
    // period ends too.
    const std::shared_ptr<StopSignal> stop = state.relayStop.get();
    if (!state.sharing) return;
    for (;;) {
        const HostPort relay =
            splitHostPort(claim && claim->address ? claim->address() : Store::relayAddress(), kRelayPort);
        std::shared_ptr<Sock> sock;
        try {
            sock = Sock::connect(relay.host, relay.port, kRelayConnectTimeout, stop.get());
        } catch (const ConnectionError&) {
            if (state.sharing) pause(state, *stop, kRelayPauseAfterFailure);
        }
        if (sock) {
            state.relaySock.set(sock);
            {
                std::lock_guard g(state.peersLock);
                state.relaySlotSocks.push_back(sock);
                state.relayParked.push_back(sock);
            }
            bool go = false;
            bool longPause = false;
            std::string address;
            // Sharing may have been stopped after it closed the registered
            // sockets and before this one was registered: then nobody else
            // would ever close it.
            if (state.sharing) {
                sock->keepAlive();
                const std::string id = state.relayId.get();
                bool failed = false, refused = false;
                try {
                    switch (announce(*sock, id, claim.get(), &address)) {
                    case Outcome::go: go = true; break;
                    case Outcome::refused: refused = true; break;
                    case Outcome::idTaken:
                        tell(claim.get(), &RelayClaim::toldTaken, HostStatus::Code::relayIdTaken, id);
                        longPause = true;  // after closing: no socket is held that long
                        break;
                    case Outcome::fallBack:
                        // Straight back with the plain line; the other
                        // slots follow at their next connection.
                        claim->plainOnly = true;
                        tell(claim.get(), &RelayClaim::toldUnprotected, HostStatus::Code::relayWithoutClaims, id);
                        break;
                    case Outcome::claimRefused:
                        claim->plainOnly = true;
                        tell(claim.get(), &RelayClaim::toldUnprotected, HostStatus::Code::relayClaimRefused, id);
                        break;
                    }
                } catch (const ConnectionError&) {
                    failed = true;
                }
                // A slot moved to a new address reconnects without pausing.
                const bool reparked = !unpark(state, sock);
                if ((failed || refused) && !reparked && state.sharing)
                    pause(state, *stop, failed ? kRelayPauseAfterFailure : kRelayPauseAfterRefusal);
            } else {
                unpark(state, sock);
            }
            unregister(state, sock);
            if (go)
                handOff(std::move(sock), kRelayWho, true, address);  // its socket from now on
            else
                sock->close();
            if (longPause) pause(state, *stop, kRelayPauseAfterIdTaken);
        }
        if (!state.sharing || stop->raised()) return;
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
    if (auto stop = state.relayStop.get()) stop->raise();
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
