// Admission of a new connection, up to the moment it is parked or joins a
// host: the PROXY header from a trusted front end, the first line, the
// per-source cap on connections, the claim challenge and its signature,
// parking a host (and dropping plain hosts of an ID just claimed), a parked
// host's unexpected signs of life, and taking the oldest live parked host
// for a viewer. One thread; see relay/relay.h.
#include <sys/epoll.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.h"
#include "relay/proxy_header.h"
#include "relay/relay.h"
#include "relay/relay_io.h"

namespace morvask::relay {

namespace {

// A first line may hold a carriage return after every byte; anything without
// a line feed in this many bytes is over the limit whatever it holds.
constexpr std::size_t kPeek = 2 * kMaxLineBytes + 2;

}  // namespace

// The first line is only peeked at until it is complete, then exactly its
// bytes are taken: whatever a viewer sends after its request stays in the
// socket and is forwarded to the host once they are joined.
void Relay::onHello(Conn* c, std::uint32_t events) {
    if (c->awaitsProxyHeader && !takeProxyHeader(c, events)) return;
    char buf[kPeek];
    const ssize_t n = recvNow(c->fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
        if (wouldBlock()) return;
        return quietClose(c, "connection failed before its request");
    }
    if (n == 0) return quietClose(c, "closed before its request");

    std::size_t content = 0;
    std::size_t lf = kPeek;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buf[i] == '\n') {
            lf = i;
            break;
        }
        if (buf[i] != '\r' && ++content > kMaxLineBytes) return refuse(c, "ERR line too long", "line too long");
    }
    if (lf == kPeek) {
        if (static_cast<std::size_t>(n) == kPeek) return refuse(c, "ERR line too long", "line too long");
        // The line can no longer be completed once the client has shut its side.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return quietClose(c, "closed inside its request");
        return;
    }

    std::string line;
    for (std::size_t i = 0; i < lf; ++i)
        if (buf[i] != '\r') line += buf[i];
    if (!takePeeked(c->fd, lf + 1)) return quietClose(c, "connection failed while reading its request");

    if (proofs_.contains(c)) return onSignature(c, line);
    onRequest(c, line);
}

// Reads and drops the first n bytes, which a peek has just shown to be
// there; false when the connection fails meanwhile.
bool Relay::takePeeked(int fd, std::size_t n) {
    while (n > 0) {
        const ssize_t r = recvNow(fd, sink_.data(), std::min(n, sink_.size()), 0);
        if (r <= 0) return false;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void Relay::onRequest(Conn* c, const std::string& line) {
    const Request req = parseRequest(line);
    switch (req.kind) {
    case Request::Kind::host: return parkPlain(c, req.id);
    case Request::Kind::keyedHost: return challenge(c, req);
    case Request::Kind::view: return join(c, req.id);
    case Request::Kind::unknownVerb: return refuse(c, "ERR unknown request", "unknown request");
    case Request::Kind::badId: return refuse(c, "ERR bad id", "ID is not nine digits");
    case Request::Kind::badKey: return refuse(c, "ERR bad key", "malformed key for " + idText(req.id));
    }
}

// The caller has just learnt where c comes from. False when that source
// already holds its share of connections (c is then refused).
bool Relay::admitSource(Conn* c) {
    if (!c->from.valid() || c->counted) return true;
    auto [it, fresh] = perSource_.try_emplace(sourceOf(c->from), 0);
    if (opt_.maxPerSource > 0 && it->second >= opt_.maxPerSource) {
        refuseUnder(c, RefusalTally::Kind::tooManyConnections, "ERR too many connections",
                    "already " + std::to_string(it->second) + " connections from this source");
        return false;
    }
    ++it->second;
    c->counted = true;
    return true;
}

std::size_t Relay::parkedFrom(std::uint32_t id, const ClientAddress& from) const {
    const auto it = parked_.find(id);
    if (it == parked_.end() || !from.valid()) return 0;
    const Source s = sourceOf(from);
    std::size_t n = 0;
    for (const Conn* p = it->second.front(); p; p = p->wait.next)
        if (p->from.valid() && sourceOf(p->from) == s) ++n;
    return n;
}

void Relay::parkPlain(Conn* c, std::uint32_t id) {
    if (claims_.owner(id, wallSeconds())) return refuse(c, "ERR id taken", "plain HOST line for the claimed " + idText(id));
    if (opt_.maxParkedPerSource > 0 && parkedFrom(id, c->from) >= opt_.maxParkedPerSource)
        return refuseUnder(c, RefusalTally::Kind::tooManyParked, "ERR too many parked",
                           "already " + std::to_string(opt_.maxParkedPerSource) + " hosts of " + idText(id) +
                               " from this source");
    park(c, id, false);
}

// Whether c's source may make one more new claim now, and the table take
// it; the reason when not.
bool Relay::mayClaim(const Conn* c, std::string* why) {
    if (opt_.maxClaims > 0 && claims_.size() + reservedClaims_ >= opt_.maxClaims) {
        *why = "the claims table is full (" + std::to_string(opt_.maxClaims) + " claims)";
        return false;
    }
    if (opt_.claimsPerSource > 0 && !newClaims_.available(sourceOf(c->from), nowMs())) {
        *why = "new claims from this source used up (" + std::to_string(opt_.claimsPerSource) +
               " at once, then one every " + std::to_string(opt_.claimIntervalMs / 1000) + " s)";
        return false;
    }
    return true;
}

void Relay::reserveClaim(const Conn* c, Proof& proof) {
    if (opt_.claimsPerSource > 0) newClaims_.take(sourceOf(c->from), nowMs());
    ++reservedClaims_;
    proof.reserved = true;
}

// A keyed host line: another key's claim is refused at once; a new claim
// beyond its source's share or the table's bound too; otherwise the host
// must sign a fresh challenge before it parks. It keeps the deadline of its
// first line.
void Relay::challenge(Conn* c, const Request& req) {
    const PublicKey* owner = claims_.owner(req.id, wallSeconds());
    if (owner && *owner != req.key) return refuse(c, "ERR id taken", "another key for the claimed " + idText(req.id));
    Proof proof;
    proof.id = req.id;
    proof.key = req.key;
    if (!owner) {
        std::string why;
        if (!mayClaim(c, &why))
            return refuseUnder(c, RefusalTally::Kind::claimRefused, "ERR claim refused",
                               "claim of " + idText(req.id) + ": " + why);
        reserveClaim(c, proof);  // given back unless the claim is made
    }
    proofs_[c] = proof;  // from here on a refusal or close gives the reservation back
    if (RAND_bytes(proofs_[c].challenge.data(), static_cast<int>(proof.challenge.size())) != 1)
        return refuse(c, "ERR busy", "no random bytes for a challenge");
    if (!sendLine(c->fd, std::string(kChallengeVerb) + base64(proofs_[c].challenge)))
        return quietClose(c, "host gone before its challenge");
    onHello(c, 0);  // a line sent before the challenge is answered now, not at the deadline
}

void Relay::onSignature(Conn* c, const std::string& line) {
    Proof& proof = proofs_.at(c);  // refusals below give its reservation back
    const std::string id = idText(proof.id);
    const auto sig = parseSignature(line);
    if (!sig) return refuse(c, "ERR bad signature", "no signature line from a host of " + id);
    if (!verifyClaim(proof.key, proof.challenge, id, *sig))
        return refuse(c, "ERR bad signature", "signature does not prove the key for " + id);
    const std::int64_t now = wallSeconds();
    const PublicKey* owner = claims_.owner(proof.id, now);
    if (owner && *owner != proof.key) return refuse(c, "ERR id taken", "another key for the claimed " + id);
    if (!owner && !proof.reserved) {
        // The claim lapsed or was dropped since the challenge: a new one.
        std::string why;
        if (!mayClaim(c, &why))
            return refuseUnder(c, RefusalTally::Kind::claimRefused, "ERR claim refused", "claim of " + id + ": " + why);
        reserveClaim(c, proof);
    }
    const std::uint32_t claimed = proof.id;
    const PublicKey key = proof.key;
    if (owner) {
        dropProof(c);  // a refresh (the same key may have claimed it meanwhile): a reservation goes back
    } else {
        --reservedClaims_;  // the reservation is spent on the claim made now
        proofs_.erase(c);
    }
    claims_.use(claimed, key, now);
    if (!owner) {
        logLine("claimed " + id + " by " + who(c) + " for key " + base64(key));
        claimsChanged(true);
        dropPlain(claimed);
    } else {
        claimsChanged(false);
    }
    park(c, claimed, true);
}

// The ID has just been claimed: connections parked under it with the plain
// line are not its owner's, or not provably, and must not be paired.
void Relay::dropPlain(std::uint32_t id) {
    const auto it = parked_.find(id);
    if (it == parked_.end()) return;
    std::vector<Conn*> plain;
    for (Conn* p = it->second.front(); p; p = p->wait.next)
        if (!p->keyed) plain.push_back(p);
    for (Conn* p : plain) refuse(p, "ERR id taken", "plain host of " + idText(id) + " dropped: the ID is now claimed");
}

bool Relay::trusted(const ClientAddress& a) const {
    return std::any_of(opt_.trustedProxies.begin(), opt_.trustedProxies.end(),
                       [&](const ClientAddress& t) { return t.sameHost(a); });
}

// A trusted proxy's connection starts with its header; it is peeked at
// like the first line and taken whole once complete. A proxy's health
// check that connects and closes (with or without a LOCAL header) goes
// unlogged at the default verbosity, like any client that sends nothing.
// False when the connection is not ready for its first line.
bool Relay::takeProxyHeader(Conn* c, std::uint32_t events) {
    std::uint8_t buf[kProxyHeaderMax];
    const ssize_t n = recvNow(c->fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
        if (!wouldBlock()) quietClose(c, "connection failed before its request");
        return false;
    }
    if (n == 0) {
        quietClose(c, "closed before its request");
        return false;
    }
    const ProxyHeader h = parseProxyHeader({buf, static_cast<std::size_t>(n)});
    switch (h.status) {
    case ProxyHeader::Status::incomplete:
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) quietClose(c, "closed inside its PROXY header");
        return false;
    case ProxyHeader::Status::malformed:
        refuse(c, "ERR bad proxy header", std::string("malformed PROXY header: ") + h.problem);
        return false;
    case ProxyHeader::Status::complete: break;
    }
    if (!takePeeked(c->fd, h.length)) {
        quietClose(c, "connection failed while reading its PROXY header");
        return false;
    }
    if (h.source) c->from = *h.source;
    c->awaitsProxyHeader = false;
    return admitSource(c);
}

void Relay::park(Conn* c, std::uint32_t id, bool keyed) {
    detach(c);
    // A host sends nothing after its line until it has been told GO.
    char b = 0;
    const ssize_t n = recvNow(c->fd, &b, 1, MSG_PEEK);
    if (n > 0) return refuse(c, "ERR unexpected data", "bytes after the HOST line of " + idText(id));
    if (n == 0 || !wouldBlock()) return quietClose(c, "host left right after its request");

    if (keyed) {
        // Every place of a claimed ID is its owner's: a new proof takes the
        // place of the oldest parked connection, most likely one whose
        // machine went away without the relay noticing yet.
        const auto it = parked_.find(id);
        if (it != parked_.end() && it->second.size() >= opt_.maxParkedPerId)
            quietClose(it->second.front(), "oldest parked host of a claimed ID replaced");
    }
    ConnList& queue = parked_[id];
    if (queue.size() >= opt_.maxParkedPerId) {
        if (queue.empty()) parked_.erase(id);
        return refuseUnder(c, RefusalTally::Kind::full, "ERR full",
                           "already " + std::to_string(opt_.maxParkedPerId) + " hosts parked for " + idText(id));
    }
    c->state = Conn::State::parked;
    c->id = id;
    c->keyed = keyed;
    queue.pushBack(c);
    if (opt_.verbose) logLine("parked " + idText(id) + " from " + who(c) + " (" + std::to_string(queue.size()) + " waiting)");
}

// Any sign of life from a parked connection other than silence ends it: the
// host closed or reset it, its keep-alive failed, or it broke the protocol.
void Relay::onParked(Conn* c, std::uint32_t events) {
    char b = 0;
    const ssize_t n = recvNow(c->fd, &b, 1, MSG_PEEK);
    if (n < 0 && wouldBlock() && !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    if (n > 0) return refuse(c, "ERR unexpected data", "bytes from a parked host of " + idText(c->id));
    quietClose(c, "parked host left");
}

// The oldest parked connection of id that is still open and silent. Events
// for the others may still be queued in this batch, so each is checked
// here rather than trusted.
Conn* Relay::takeParked(std::uint32_t id) {
    for (;;) {
        auto it = parked_.find(id);
        if (it == parked_.end()) return nullptr;
        Conn* h = it->second.front();
        char b = 0;
        const ssize_t n = recvNow(h->fd, &b, 1, MSG_PEEK);
        if (n < 0 && wouldBlock()) {
            detach(h);
            return h;
        }
        if (n > 0)
            refuse(h, "ERR unexpected data", "bytes from a parked host of " + idText(id));
        else
            quietClose(h, "parked host left");
    }
}

}  // namespace morvask::relay
