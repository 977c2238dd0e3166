// Refusing and closing connections: a refusal is one line, then the write
// side is shut and what the client still sends is read and dropped until it
// closes or a short linger ends (so the line is not lost to a reset); a
// closed connection leaves every list and count it was in and is freed
// after the current batch of events. One thread; see relay/relay.h.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "relay/relay.h"
#include "relay/relay_io.h"

namespace morvask::relay {

namespace {

// After a refusal the client gets this long to stop sending before the
// connection is closed, so that the refusal line is not lost to a reset.
constexpr std::int64_t kLingerMs = 2000;
// ... and at most this many bytes are read and dropped meanwhile.
constexpr std::uint32_t kLingerBytes = 256 * 1024;

}  // namespace

void Relay::refuse(Conn* c, std::string_view line, const std::string& why) {
    logLine("refused " + who(c) + ": " + why);
    refuseQuietly(c, line);
}

void Relay::refuseUnder(Conn* c, RefusalTally::Kind kind, std::string_view line, const std::string& why) {
    tallyRefusal(kind, who(c), why);
    refuseQuietly(c, line);
}

void Relay::tallyRefusal(RefusalTally::Kind kind, const std::string& who, const std::string& why) {
    if (tally_.note(kind, who, nowMs())) logLine("refused " + who + ": " + why);
}

void Relay::dropProof(Conn* c) {
    const auto it = proofs_.find(c);
    if (it == proofs_.end()) return;
    if (it->second.reserved) {
        newClaims_.giveBack(sourceOf(c->from), nowMs());
        --reservedClaims_;
    }
    proofs_.erase(it);
}

void Relay::refuseQuietly(Conn* c, std::string_view line) {
    detach(c);
    dropProof(c);
    sendLine(c->fd, line);
    ::shutdown(c->fd, SHUT_WR);
    c->state = Conn::State::linger;
    c->deadline = nowMs() + kLingerMs;
    c->discarded = 0;
    linger_.pushBack(c);
    onLinger(c);
}

// Discards what a refused client still sends until it closes; the linger
// timer and the byte budget end clients that go on and on.
void Relay::onLinger(Conn* c) {
    for (;;) {
        const ssize_t n = recvNow(c->fd, sink_.data(), sink_.size(), 0);
        if (n < 0 && wouldBlock()) return;
        if (n <= 0) break;
        c->discarded += static_cast<std::uint32_t>(n);
        if (c->discarded > kLingerBytes) break;
    }
    closeConn(c);
}

void Relay::quietClose(Conn* c, const char* why) {
    if (opt_.verbose) logLine("closed " + who(c) + ": " + why);
    closeConn(c);
}

void Relay::closeConn(Conn* c) {
    if (c->dead) return;
    detach(c);
    dropProof(c);
    if (c->counted) {
        const auto it = perSource_.find(sourceOf(c->from));
        if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
        c->counted = false;
    }
    // Unread input would turn the close into a reset, which can destroy
    // bytes just delivered to the client but not yet read by it.
    for (int i = 0; i < 16 && recvNow(c->fd, sink_.data(), sink_.size(), 0) > 0; ++i) {
    }
    ::close(c->fd);
    c->fd = -1;
    c->dead = true;
    --connCount_;
    deadConns_.splice(deadConns_.end(), conns_, c->self);
}

void Relay::detach(Conn* c) {
    switch (c->state) {
    case Conn::State::hello: hello_.remove(c); break;
    case Conn::State::linger: linger_.remove(c); break;
    case Conn::State::parked: {
        auto it = parked_.find(c->id);
        it->second.remove(c);
        if (it->second.empty()) parked_.erase(it);
        break;
    }
    case Conn::State::paired:
    case Conn::State::loose: break;
    }
    if (c->state != Conn::State::paired) c->state = Conn::State::loose;
}

}  // namespace morvask::relay
