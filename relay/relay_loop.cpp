// The relay's event loop: listener and signal set-up, the loop itself,
// accepting new connections (and shedding them when descriptors run out),
// the deadlines of waiting connections and draining pairs, and the stop.
// One thread; see relay/relay.h for ownership and the other steps.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "net/sock.h"
#include "relay/relay.h"
#include "relay/relay_io.h"

namespace morvask::relay {

namespace {

// Descriptors kept back from the connection limit: listener, epoll,
// signalfd, the spare descriptor and a few pipes.
constexpr rlim_t kFdReserve = 64;
// The listener is level-triggered, so a backlog longer than this raises its event again in the
// next pass, after the other connections have had their turn.
constexpr int kAcceptBurst = 256;

// Only the addresses of these two matter: they tell the listener's and the signals' events from
// those whose pointer is a Conn.
char kListenTag;
char kSignalTag;

}  // namespace

// After run() has cleaned up this finds empty lists and descriptors of -1; after a failed set-up
// it closes whatever was already open.
Relay::~Relay() { closeAll(); }

bool Relay::setUp() {
    ::signal(SIGPIPE, SIG_IGN);  // splice into a closed socket would raise it
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    // Blocked before any thread starts (the claims writer), so that they
    // reach the signalfd and no other thread.
    ::sigprocmask(SIG_BLOCK, &stopSet, nullptr);
    if (!loadClaims()) return false;

    rlimit lim{};
    // Raises the soft limit to the hard one, then reads it again below, because the raise may be
    // refused and only the limit in force counts.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // A limit of 1024 leaves room for 960 connections. At 128 or less the room is a flat 64, which
    // also keeps the unsigned subtraction from wrapping.
    const std::size_t fdRoom = lim.rlim_cur > kFdReserve * 2 ? lim.rlim_cur - kFdReserve : kFdReserve;
    maxConns_ = opt_.maxConnections > 0 ? std::min(opt_.maxConnections, fdRoom) : fdRoom;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(opt_.port);
    // An empty host becomes null, which together with AI_PASSIVE means every local address.
    const int gai = ::getaddrinfo(opt_.host.empty() ? nullptr : opt_.host.c_str(), portText.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        logLine("error: cannot resolve listen address " + opt_.host + ": " + ::gai_strerror(gai));
        return false;
    }
    int lastErr = 0;
    // Stops at the first address that can be bound, so a name with several addresses still gets
    // one listener.
    for (addrinfo* ai = res; ai && listenFd_ < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // Lets a restarted relay bind its port while old connections are still in TIME_WAIT.
        setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 4096) == 0) {
            listenFd_ = fd;
        } else {
            lastErr = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(res);
    if (listenFd_ < 0) {
        logLine("error: cannot listen on " + opt_.host + ":" + portText + ": " + errText(lastErr));
        return false;
    }

    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    signalFd_ = ::signalfd(-1, &stopSet, SFD_NONBLOCK | SFD_CLOEXEC);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A missing spare descriptor is not fatal: shedOne() checks for it.
    if (epollFd_ < 0 || signalFd_ < 0) {
        logLine("error: cannot set up the event loop: " + errText(errno));
        return false;
    }
    epoll_event le{};
    le.events = EPOLLIN;
    le.data.ptr = &kListenTag;
    epoll_event se{};
    se.events = EPOLLIN;
    se.data.ptr = &kSignalTag;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &le) != 0 ||
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, signalFd_, &se) != 0) {
        logLine("error: cannot set up the event loop: " + errText(errno));
        return false;
    }

    // Asks the socket for its address, so that with port 0 the log shows the port the system
    // chose.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    logLine("listening on " + addressText(reinterpret_cast<sockaddr*>(&bound)) + ", up to " +
            std::to_string(maxConns_) + " connections; " + claimsNote_);
    return true;
}

// Returns 0 after a stop by signal, 1 when set-up or epoll_wait fails.
int Relay::run() {
    if (!setUp()) return 1;
    std::array<epoll_event, 256> events;
    while (!stopping_) {
        const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), nextTimeout());
        if (n < 0) {
            if (errno == EINTR) continue;
            logLine("error: epoll_wait: " + errText(errno));
            closeAll();
            return 1;
        }
        for (int i = 0; i < n; ++i) dispatch(events[static_cast<std::size_t>(i)]);
        // Pairs whose turn ran out go on now; a pair that runs out again
        // is queued again, behind the next batch of events.
        TurnList turn = std::exchange(again_, TurnList{});
        while (!turn.empty()) {
            // The pair leaves the list and loses its mark before pump(), so that it can be queued
            // afresh.
            Pair* p = turn.front();
            turn.remove(p);
            p->queued = false;
            pump(p);
        }
        // Runs after the events, so a request that arrives in the same batch as its deadline is
        // answered rather than timed out.
        expire();
        claimHousekeeping();
        if (const std::string line = tally_.summary(nowMs()); !line.empty()) logLine(line);
        deadConns_.clear();
        deadPairs_.clear();
    }
    // The added second satisfies summary()'s age test even for counts that have just begun:
    // counting from 5000 and stopping at 5200 gives 6200 - 5000 = 1200.
    if (const std::string line = tally_.summary(nowMs() + 1000); !line.empty()) logLine(line);
    const std::size_t open = connCount_;
    // Changes still waiting for their save time must be handed over before the writer is destroyed
    // below.
    if (saveAt_ >= 0) saveClaims();
    writer_.reset();  // the file is on disk before the relay ends
    closeAll();
    logLine("stopped; closed " + std::to_string(open) + (open == 1 ? " connection" : " connections"));
    return 0;
}

// Looks only at the front of each list, which must therefore be its earliest deadline. The hello
// and linger lists keep that order because each adds a fixed span to the current time when it
// appends.
int Relay::nextTimeout() const {
    if (!again_.empty() || sweeping_) return 0;
    std::int64_t next = -1;
    auto consider = [&](std::int64_t deadline) {
        if (next < 0 || deadline < next) next = deadline;
    };
    if (!hello_.empty()) consider(hello_.front()->deadline);
    if (!linger_.empty()) consider(linger_.front()->deadline);
    if (!drain_.empty()) consider(drain_.front()->deadline);
    if (saveAt_ >= 0) consider(saveAt_);
    if (tally_.due() >= 0) consider(tally_.due());
    consider(sweepAt_);
    if (next < 0) return -1;
    const std::int64_t wait = next - nowMs();
    // A deadline 250 ms ahead waits 250, one already past waits 0, and one five minutes off waits
    // 60000 and is worked out again on waking.
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
}

void Relay::dispatch(const epoll_event& ev) {
    if (ev.data.ptr == &kListenTag) return acceptAll();
    if (ev.data.ptr == &kSignalTag) return onSignal();
    Conn* c = static_cast<Conn*>(ev.data.ptr);
    // A keyed host that parks earlier in the batch can close the oldest host of its ID, whose own
    // event may come next.
    if (c->dead) return;
    // The handler follows the state at this moment, so a connection changes handlers without being
    // registered with epoll again.
    switch (c->state) {
    case Conn::State::hello: return onHello(c, ev.events);
    case Conn::State::parked: return onParked(c, ev.events);
    case Conn::State::paired: return pump(c->pair);
    case Conn::State::linger: return onLinger(c);
    case Conn::State::loose: return;
    }
}

void Relay::acceptAll() {
    for (int i = 0; i < kAcceptBurst; ++i) {
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (wouldBlock()) return;
            // These errors concern a single connection or an interruption, so the next one is
            // tried.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE) return shedOne();
            logLine("error: accept: " + errText(errno));
            return;
        }
        // Over the limit no Conn is made, so this client gets its line and an immediate close,
        // without the linger that refuse() gives.
        if (connCount_ >= maxConns_) {
            tallyRefusal(RefusalTally::Kind::busy, peerText(fd), "connection limit reached");
            sendLine(fd, "ERR busy");
            ::close(fd);
            continue;
        }
        // No Nagle delay, and the clients' keep-alive, so that a parked
        // host whose machine vanished is noticed and never handed out.
        Sock::tune(fd);
        // List nodes never move, so the address stays valid as epoll's pointer, and `self` lets
        // closeConn() move the record to deadConns_ without a search.
        Conn& c = conns_.emplace_back();
        c.self = std::prev(conns_.end());
        c.fd = fd;
        c.state = Conn::State::hello;
        // This one deadline covers the PROXY header, the first line and a keyed host's signature,
        // since the connection stays in hello_ until it parks or is otherwise detached.
        c.deadline = nowMs() + opt_.helloTimeoutMs;
        c.from = addressOf(reinterpret_cast<sockaddr*>(&peer)).value_or(ClientAddress{});
        hello_.pushBack(&c);
        ++connCount_;
        epoll_event e{};
        // Edge-triggered, because onHello() leaves an unfinished line in the socket and a
        // level-triggered event would wake the loop for it again and again.
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.ptr = &c;
        // The list entry and the count are already in place, so closeConn() can undo both when
        // this fails.
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
            logLine("error: epoll_ctl: " + errText(errno));
            closeConn(&c);
            continue;
        }
        // Behind a proxy the socket's address is the proxy's, so counting by source waits until
        // takeProxyHeader() has learnt the client's.
        if (!opt_.trustedProxies.empty()) {
            if (!trusted(c.from)) {
                refuse(&c, "ERR forbidden", "not from a trusted proxy");
                continue;
            }
            c.awaitsProxyHeader = true;
        } else {
            // The result is not needed: on false the connection has already been refused, and
            // nothing more is done with it here.
            admitSource(&c);
        }
    }
}

// Out of descriptors: take the oldest pending connection with the spare
// descriptor, tell it, and get the spare back, so that the backlog does not
// fill with clients that wait for nothing.
void Relay::shedOne() {
    if (spareFd_ < 0) {
        logLine("error: accept: out of file descriptors");
        return;
    }
    ::close(spareFd_);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        tallyRefusal(RefusalTally::Kind::busy, peerText(fd), "out of file descriptors");
        sendLine(fd, "ERR busy");
        ::close(fd);
    }
    // Reopened even when the accept above failed, so that the next shortage finds a spare.
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Relay::onSignal() {
    signalfd_siginfo si{};
    // Reads until the non-blocking descriptor is empty. Only the flag is set, so the current pass
    // still finishes its work before run() leaves the loop.
    while (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        logLine(std::string("stopping on ") + (si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        stopping_ = true;
    }
}

void Relay::expire() {
    const std::int64_t now = nowMs();
    // refuse() takes the front off hello_, which moves this loop on. It may put the connection
    // into linger_, but with a deadline two seconds ahead, so the next loop does not close it at
    // once.
    while (!hello_.empty() && hello_.front()->deadline <= now)
        refuse(hello_.front(), "ERR timeout", "no request within " + std::to_string(opt_.helloTimeoutMs) + " ms");
    while (!linger_.empty() && linger_.front()->deadline <= now) closeConn(linger_.front());
    while (!drain_.empty() && drain_.front()->deadline <= now) finish(drain_.front(), "held bytes not taken in time");
}

// Closes descriptors directly instead of going through closeConn(), so clients get no line and the
// tables are emptied as a whole. The lists and maps that point to connections and pairs are
// cleared before the records themselves.
void Relay::closeAll() {
    for (Pair& p : pairs_)
        for (int d = 0; d < 2; ++d) {
            ::close(p.pipeR[d]);
            ::close(p.pipeW[d]);
        }
    // Records in deadConns_ are left out because closeConn() has already closed their sockets.
    for (Conn& c : conns_) ::close(c.fd);
    parked_.clear();
    proofs_.clear();
    perSource_.clear();
    views_.clear();
    hello_ = {};
    linger_ = {};
    drain_ = {};
    again_ = {};
    pairs_.clear();
    conns_.clear();
    deadPairs_.clear();
    deadConns_.clear();
    connCount_ = 0;
    // Setting each descriptor to -1 keeps a second call from closing a number that may since
    // belong to something else.
    for (int* fd : {&listenFd_, &signalFd_, &epollFd_, &spareFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

int runRelay(const RelayOptions& options) {
    Relay relay(options);
    return relay.run();
}

}  // namespace morvask::relay
