// Pairing and moving bytes: a viewer is joined with the oldest live parked
// host of its ID (two kernel pipes, "GO" to the host, "OK" to the viewer),
// then each direction is spliced socket -> pipe -> socket without passing
// through user memory, in turns of bounded size so that one busy pair
// cannot hold up the rest; once a side ends, what is held is delivered
// (within the drain limit) and the pair is finished. One thread; see
// relay/relay.h.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "relay/relay.h"
#include "relay/relay_io.h"

namespace morvask::relay {

namespace {

// Bytes one direction of a pair may move per turn; a pair with more to move
// gets another turn after the other connections' events, so one busy pair
// cannot hold up pairing and the rest.
constexpr std::size_t kTurnBytes = 1u << 20;

}  // namespace

void Relay::join(Conn* v, std::uint32_t id) {
    detach(v);
    const ViewKey viewKey{sourceOf(v->from), id};
    if (opt_.maxViewersPerSource > 0 && v->from.valid()) {
        const auto it = views_.find(viewKey);
        if (it != views_.end() && it->second >= opt_.maxViewersPerSource)
            return refuseUnder(v, RefusalTally::Kind::tooManyViewers, "ERR too many viewers",
                               "already " + std::to_string(it->second) + " viewers of " + idText(id) + " from this source");
    }
    // Viewers that hang up at once would otherwise take every connection the
    // host parks, as fast as it parks them.
    if (opt_.pairingsPerSource > 0 && v->from.valid() && !pairings_.available(viewKey, nowMs()))
        return refuseUnder(v, RefusalTally::Kind::slowDown, "ERR slow down",
                           "viewers of " + idText(id) + " from this source paired too fast");
    for (;;) {
        Conn* h = takeParked(id);
        if (!h) return refuseUnder(v, RefusalTally::Kind::offline, "OFFLINE", "no host waits for " + idText(id));

        int a[2] = {-1, -1};
        int b[2] = {-1, -1};
        if (::pipe2(a, O_NONBLOCK | O_CLOEXEC) != 0 || ::pipe2(b, O_NONBLOCK | O_CLOEXEC) != 0) {
            const int err = errno;
            for (int fd : {a[0], a[1]})
                if (fd >= 0) ::close(fd);
            h->state = Conn::State::parked;
            h->id = id;
            parked_[id].pushFront(h);
            logLine("error: no pipe for a pairing of " + idText(id) + ": " + errText(err));
            return refuseUnder(v, RefusalTally::Kind::busy, "ERR busy", "cannot pair " + idText(id) + " now");
        }
        auto closePipes = [&] {
            for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
        };
        // A host parked with the keyed line is one of ours: it is told where
        // its viewer comes from, to budget its password attempts per source.
        // The plain line gets the plain "GO".
        const std::string go = h->keyed && v->from.valid() ? "GO " + v->from.hostText() : "GO";
        if (!sendLine(h->fd, go)) {
            closePipes();
            quietClose(h, "parked host gone at pairing");
            continue;
        }
        if (!sendLine(v->fd, "OK")) {
            closePipes();
            logLine("error: viewer for " + idText(id) + " gone at pairing");
            closeConn(h);
            closeConn(v);
            return;
        }

        if (h->keyed) {
            claims_.touch(id, wallSeconds());
            claimsChanged(false);
        }
        Pair& p = pairs_.emplace_back();
        p.self = std::prev(pairs_.end());
        p.id = id;
        if (v->from.valid()) {
            ++views_[viewKey];
            p.viewerCounted = true;
            if (opt_.pairingsPerSource > 0) pairings_.take(viewKey, nowMs());
        }
        p.started = nowMs();
        p.side[0] = h;
        p.side[1] = v;
        p.pipeR[0] = a[0];
        p.pipeW[0] = a[1];
        p.pipeR[1] = b[0];
        p.pipeW[1] = b[1];
        for (int d = 0; d < 2; ++d) {
            ::fcntl(p.pipeW[d], F_SETPIPE_SZ, opt_.pipeSize);  // the kernel may refuse; the default then serves
            const int size = ::fcntl(p.pipeW[d], F_GETPIPE_SZ);
            p.cap[d] = size > 0 ? static_cast<std::size_t>(size) : 65536;
        }
        for (int s = 0; s < 2; ++s) {
            Conn* c = p.side[s];
            c->state = Conn::State::paired;
            c->pair = &p;
            c->side = static_cast<std::uint8_t>(s);
            epoll_event e{};
            e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            e.data.ptr = c;
            ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c->fd, &e);
        }
        logLine("paired " + idText(id) + ": host " + who(h) + ", viewer " + who(v));
        return pump(&p);  // the viewer may have sent bytes behind its request
    }
}

// Edge-triggered: every call moves as much as each side allows, so the next
// readiness change of either socket brings the next call.
void Relay::pump(Pair* p) {
    if (p->dead) return;
    const bool more0 = move(p, 0);
    const bool more1 = move(p, 1);
    if ((more0 || more1) && !p->queued) {
        p->queued = true;
        again_.pushBack(p);
    }
    if (!p->closing) return;
    for (int d = 0; d < 2; ++d)
        if (p->held[d] > 0 && !p->broken[1 - d]) return;  // still delivering
    finish(p, nullptr);
}

// True when the turn ended with bytes possibly left to move.
bool Relay::move(Pair* p, int d) {
    Conn* src = p->side[d];
    Conn* dst = p->side[1 - d];
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    std::size_t turn = 0;
    for (;;) {
        if (turn >= kTurnBytes) return true;
        bool progress = false;
        if (p->held[d] > 0 && !p->broken[1 - d]) {
            const ssize_t n = ::splice(p->pipeR[d], nullptr, dst->fd, nullptr, p->held[d], kFlags);
            if (n > 0) {
                p->held[d] -= static_cast<std::size_t>(n);
                p->moved[d] += static_cast<std::uint64_t>(n);
                turn += static_cast<std::size_t>(n);
                progress = true;
            } else if (n < 0 && errno == EINTR) {
                progress = true;
            } else if (n < 0 && !wouldBlock()) {
                p->broken[1 - d] = true;
                p->ended[1 - d] = true;
                startClosing(p);
            }
        }
        // Nothing more is read once either side has gone; only held bytes move.
        if (!p->ended[d] && !p->closing && p->held[d] < p->cap[d]) {
            const ssize_t n = ::splice(src->fd, nullptr, p->pipeW[d], nullptr, p->cap[d] - p->held[d], kFlags);
            if (n > 0) {
                p->held[d] += static_cast<std::size_t>(n);
                progress = true;
            } else if (n == 0) {
                p->ended[d] = true;
                startClosing(p);
            } else if (errno == EINTR) {
                progress = true;
            } else if (!wouldBlock()) {
                p->ended[d] = true;
                p->broken[d] = true;
                startClosing(p);
            }
        }
        if (!progress) return false;
    }
}

void Relay::startClosing(Pair* p) {
    if (p->closing) return;
    p->closing = true;
    p->deadline = nowMs() + opt_.drainTimeoutMs;
    drain_.pushBack(p);
}

void Relay::finish(Pair* p, const char* why) {
    if (p->dead) return;
    if (p->closing) drain_.remove(p);
    if (p->queued) again_.remove(p);
    if (p->viewerCounted) {
        const auto it = views_.find(ViewKey{sourceOf(p->side[1]->from), p->id});
        if (it != views_.end() && --it->second == 0) views_.erase(it);
    }
    for (int s = 0; s < 2; ++s) {
        Conn* c = p->side[s];
        if (!p->broken[s]) ::shutdown(c->fd, SHUT_WR);
        closeConn(c);
    }
    for (int d = 0; d < 2; ++d) {
        ::close(p->pipeR[d]);
        ::close(p->pipeW[d]);
    }
    const double secs = static_cast<double>(nowMs() - p->started) / 1000.0;
    char dur[32];
    std::snprintf(dur, sizeof dur, "%.1f", secs);
    std::string line = "ended " + idText(p->id) + " after " + dur + " s: " + std::to_string(p->moved[0]) +
                       " bytes to the viewer, " + std::to_string(p->moved[1]) + " bytes to the host";
    if (why) line += std::string(", ") + why;
    logLine(line);
    p->dead = true;
    deadPairs_.splice(deadPairs_.end(), pairs_, p->self);
}

}  // namespace morvask::relay
