#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "relay/claims.h"
#include "relay/proxy_header.h"
#include "relay/request_line.h"

namespace morvask::relay {

namespace {

// After a refusal the client gets this long to stop sending before the
// connection is closed, so that the refusal line is not lost to a reset.
constexpr std::int64_t kLingerMs = 2000;
// ... and at most this many bytes are read and dropped meanwhile.
constexpr std::uint32_t kLingerBytes = 256 * 1024;
// A first line may hold a carriage return after every byte; anything without
// a line feed in this many bytes is over the limit whatever it holds.
constexpr std::size_t kPeek = 2 * kMaxLine + 2;
// Descriptors kept back from the connection limit: listener, epoll,
// signalfd, the spare descriptor and a few pipes.
constexpr rlim_t kFdReserve = 64;
constexpr int kAcceptBurst = 256;
// Bytes one direction of a pair may move per turn; a pair with more to move
// gets another turn after the other connections' events, so one busy pair
// cannot hold up pairing and the rest.
constexpr std::size_t kTurnBytes = 1u << 20;
// A new claim reaches the state file within this time (several claims in
// that time are written together); a refreshed last use within an hour.
constexpr std::int64_t kClaimSaveSpacingMs = 1000;
constexpr std::int64_t kClaimRefreshSaveMs = 3600'000;
// Lapsed claims are looked for this often.
constexpr std::int64_t kClaimSweepMs = 3600'000;

std::int64_t wallSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

void logLine(const std::string& text) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::gmtime_r(&ts.tv_sec, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &t);
    const std::string line = stamp + text + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string errText(int err) { return std::strerror(err); }

std::string addressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

std::string peerText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    return addressText(reinterpret_cast<sockaddr*>(&ss));
}

ssize_t recvNow(int fd, void* buf, std::size_t n, int flags) {
    for (;;) {
        const ssize_t r = ::recv(fd, buf, n, flags | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// One short line on a connection that has sent nothing of ours yet: its
// send buffer is empty, so the line goes out whole or not at all.
bool sendLine(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    for (;;) {
        const ssize_t r = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        return r == static_cast<ssize_t>(line.size());
    }
}

void setInt(int fd, int level, int opt, int value) { ::setsockopt(fd, level, opt, &value, sizeof value); }

// Same keep-alive as the clients use, so that a parked host whose machine
// vanished is noticed (about a minute of silence) and never handed out.
void tune(int fd) {
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
}

template <class T>
struct Links {
    T* prev = nullptr;
    T* next = nullptr;
};

// Intrusive FIFO list: O(1) append, prepend and removal of any member, no
// allocation. An object is in at most one list through a given member.
template <class T, Links<T> T::*L>
class IList {
public:
    bool empty() const { return head_ == nullptr; }
    T* front() const { return head_; }
    std::size_t size() const { return size_; }
    void pushBack(T* x) {
        Links<T>& l = x->*L;
        l.prev = tail_;
        l.next = nullptr;
        if (tail_)
            (tail_->*L).next = x;
        else
            head_ = x;
        tail_ = x;
        ++size_;
    }
    void pushFront(T* x) {
        Links<T>& l = x->*L;
        l.prev = nullptr;
        l.next = head_;
        if (head_)
            (head_->*L).prev = x;
        else
            tail_ = x;
        head_ = x;
        ++size_;
    }
    void remove(T* x) {
        Links<T>& l = x->*L;
        if (l.prev)
            (l.prev->*L).next = l.next;
        else
            head_ = l.next;
        if (l.next)
            (l.next->*L).prev = l.prev;
        else
            tail_ = l.prev;
        l.prev = l.next = nullptr;
        --size_;
    }

private:
    T* head_ = nullptr;
    T* tail_ = nullptr;
    std::size_t size_ = 0;
};

struct Pair;

// One client connection. Kept small: a parked host costs this record, its
// socket and its place in the ID's queue, nothing more.
struct Conn {
    enum class State : std::uint8_t { hello, parked, paired, linger, loose };
    std::list<Conn>::iterator self;
    Links<Conn> wait;  // hello list, the ID's parked queue or the linger list, by state
    std::int64_t deadline = 0;
    Pair* pair = nullptr;
    ClientAddress from;  // the peer, or the client a trusted proxy named
    std::uint32_t id = 0;
    std::uint32_t discarded = 0;  // bytes dropped while lingering
    int fd = -1;
    State state = State::hello;
    std::uint8_t side = 0;
    bool dead = false;
    bool awaitsProxyHeader = false;
    bool keyed = false;    // parked after proving the ID's key
    bool counted = false;  // counted in its source's connections
};

// A keyed host between its first line and its signature.
struct Proof {
    std::uint32_t id = 0;
    PublicKey key{};
    Challenge challenge{};
};

// Where a connection comes from, for the per-source caps: an IPv4 address,
// or the /64 of an IPv6 address (one subscriber's usual share).
struct Source {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    bool operator==(const Source&) const = default;
};

Source sourceOf(const ClientAddress& a) {
    Source s;
    s.hi = a.family;
    const std::size_t n = a.family == 4 ? 4 : 8;
    for (std::size_t i = 0; i < n; ++i) s.lo = (s.lo << 8) | a.bytes[i];
    return s;
}

struct SourceHash {
    std::size_t operator()(const Source& s) const { return std::hash<std::uint64_t>()(s.lo * 0x9E3779B97F4A7C15ull ^ s.hi); }
};

// Viewers of one ID from one source.
struct ViewKey {
    Source from;
    std::uint32_t id = 0;
    bool operator==(const ViewKey&) const = default;
};

struct ViewKeyHash {
    std::size_t operator()(const ViewKey& k) const { return SourceHash()(k.from) ^ (std::size_t{k.id} * 0x85EBCA6Bu); }
};

std::string who(const Conn* c) { return c->from.valid() ? c->from.text() : peerText(c->fd); }

// Two joined connections. Direction d carries bytes from side[d] to
// side[1 - d] through pipe d; side 0 is the host, side 1 the viewer.
struct Pair {
    std::list<Pair>::iterator self;
    Links<Pair> wait;   // the drain list, once closing
    Links<Pair> again;  // the list of pairs that used up their turn
    bool queued = false;
    Conn* side[2] = {nullptr, nullptr};
    int pipeR[2] = {-1, -1};
    int pipeW[2] = {-1, -1};
    std::size_t cap[2] = {0, 0};
    std::size_t held[2] = {0, 0};  // bytes in pipe d
    std::uint64_t moved[2] = {0, 0};
    bool ended[2] = {false, false};   // side s sends no more
    bool broken[2] = {false, false};  // side s takes no more
    bool closing = false;
    bool dead = false;
    std::int64_t deadline = 0;
    std::int64_t started = 0;
    std::uint32_t id = 0;
    bool viewerCounted = false;  // counted in views_
};

using ConnList = IList<Conn, &Conn::wait>;
using PairList = IList<Pair, &Pair::wait>;
using TurnList = IList<Pair, &Pair::again>;

char kListenTag;
char kSignalTag;

class Relay {
public:
    explicit Relay(const RelayOptions& o) : opt_(o) {}
    ~Relay();
    int run();

private:
    bool setUp();
    int nextTimeout() const;
    void dispatch(const epoll_event& ev);
    void acceptAll();
    void shedOne();
    void onSignal();
    void onHello(Conn* c, std::uint32_t events);
    bool takeProxyHeader(Conn* c, std::uint32_t events);
    bool trusted(const ClientAddress& a) const;
    void onParked(Conn* c, std::uint32_t events);
    void onLinger(Conn* c);
    void onRequest(Conn* c, const std::string& line);
    void parkPlain(Conn* c, std::uint32_t id);
    void challenge(Conn* c, const Request& req);
    void onSignature(Conn* c, const std::string& line);
    void dropPlain(std::uint32_t id);
    void park(Conn* c, std::uint32_t id, bool keyed);
    std::size_t parkedFrom(std::uint32_t id, const ClientAddress& from) const;
    bool admitSource(Conn* c);
    bool loadClaims();
    void claimsChanged(bool urgent);
    void saveClaims();
    void claimHousekeeping();
    void join(Conn* viewer, std::uint32_t id);
    Conn* takeParked(std::uint32_t id);
    void pump(Pair* p);
    bool move(Pair* p, int d);
    void startClosing(Pair* p);
    void finish(Pair* p, const char* why);
    void refuse(Conn* c, std::string_view line, const std::string& why);
    void quietClose(Conn* c, const char* why);
    void closeConn(Conn* c);
    void detach(Conn* c);
    void expire();
    void closeAll();

    RelayOptions opt_;
    std::size_t maxConns_ = 0;
    int listenFd_ = -1;
    int epollFd_ = -1;
    int signalFd_ = -1;
    int spareFd_ = -1;
    bool stopping_ = false;

    std::list<Conn> conns_;
    std::list<Conn> deadConns_;  // freed after the current batch of events
    std::list<Pair> pairs_;
    std::list<Pair> deadPairs_;
    std::size_t connCount_ = 0;
    ConnList hello_;
    ConnList linger_;
    PairList drain_;
    TurnList again_;
    std::unordered_map<std::uint32_t, ConnList> parked_;
    std::unordered_map<Conn*, Proof> proofs_;  // connections that owe a signature
    std::unordered_map<Source, std::uint32_t, SourceHash> perSource_;
    std::unordered_map<ViewKey, std::uint32_t, ViewKeyHash> views_;
    Claims claims_;
    std::int64_t saveAt_ = -1;     // steady ms when the state file is due; -1: nothing to write
    std::int64_t lastSave_ = 0;
    std::int64_t sweepAt_ = 0;
    std::string claimsNote_;  // for the first log line
    std::array<char, 65536> sink_{};
};

Relay::~Relay() { closeAll(); }

bool Relay::setUp() {
    if (!loadClaims()) return false;
    ::signal(SIGPIPE, SIG_IGN);  // splice into a closed socket would raise it
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSet, nullptr);

    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const std::size_t fdRoom = lim.rlim_cur > kFdReserve * 2 ? lim.rlim_cur - kFdReserve : kFdReserve;
    maxConns_ = opt_.maxConnections > 0 ? std::min(opt_.maxConnections, fdRoom) : fdRoom;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string portText = std::to_string(opt_.port);
    const int gai = ::getaddrinfo(opt_.host.empty() ? nullptr : opt_.host.c_str(), portText.c_str(), &hints, &res);
    if (gai != 0 || !res) {
        logLine("error: cannot resolve listen address " + opt_.host + ": " + ::gai_strerror(gai));
        return false;
    }
    int lastErr = 0;
    for (addrinfo* ai = res; ai && listenFd_ < 0; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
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

    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &blen);
    logLine("listening on " + addressText(reinterpret_cast<sockaddr*>(&bound)) + ", up to " +
            std::to_string(maxConns_) + " connections; " + claimsNote_);
    return true;
}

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
            Pair* p = turn.front();
            turn.remove(p);
            p->queued = false;
            pump(p);
        }
        expire();
        claimHousekeeping();
        deadConns_.clear();
        deadPairs_.clear();
    }
    const std::size_t open = connCount_;
    if (saveAt_ >= 0) saveClaims();
    closeAll();
    logLine("stopped; closed " + std::to_string(open) + (open == 1 ? " connection" : " connections"));
    return 0;
}

int Relay::nextTimeout() const {
    if (!again_.empty()) return 0;
    std::int64_t next = -1;
    auto consider = [&](std::int64_t deadline) {
        if (next < 0 || deadline < next) next = deadline;
    };
    if (!hello_.empty()) consider(hello_.front()->deadline);
    if (!linger_.empty()) consider(linger_.front()->deadline);
    if (!drain_.empty()) consider(drain_.front()->deadline);
    if (saveAt_ >= 0) consider(saveAt_);
    consider(sweepAt_);
    if (next < 0) return -1;
    const std::int64_t wait = next - nowMs();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
}

void Relay::dispatch(const epoll_event& ev) {
    if (ev.data.ptr == &kListenTag) return acceptAll();
    if (ev.data.ptr == &kSignalTag) return onSignal();
    Conn* c = static_cast<Conn*>(ev.data.ptr);
    if (c->dead) return;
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
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE) return shedOne();
            logLine("error: accept: " + errText(errno));
            return;
        }
        if (connCount_ >= maxConns_) {
            logLine("refused " + peerText(fd) + ": connection limit reached");
            sendLine(fd, "ERR busy");
            ::close(fd);
            continue;
        }
        tune(fd);
        Conn& c = conns_.emplace_back();
        c.self = std::prev(conns_.end());
        c.fd = fd;
        c.state = Conn::State::hello;
        c.deadline = nowMs() + opt_.helloTimeoutMs;
        c.from = addressOf(reinterpret_cast<sockaddr*>(&peer)).value_or(ClientAddress{});
        hello_.pushBack(&c);
        ++connCount_;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.ptr = &c;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e) != 0) {
            logLine("error: epoll_ctl: " + errText(errno));
            closeConn(&c);
            continue;
        }
        if (!opt_.trustedProxies.empty()) {
            if (!trusted(c.from)) {
                refuse(&c, "ERR forbidden", "not from a trusted proxy");
                continue;
            }
            c.awaitsProxyHeader = true;
        } else {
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
        logLine("refused " + peerText(fd) + ": out of file descriptors");
        sendLine(fd, "ERR busy");
        ::close(fd);
    }
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Relay::onSignal() {
    signalfd_siginfo si{};
    while (::read(signalFd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        logLine(std::string("stopping on ") + (si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        stopping_ = true;
    }
}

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
        if (buf[i] != '\r' && ++content > kMaxLine) return refuse(c, "ERR line too long", "line too long");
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
    std::size_t taken = 0;
    while (taken < lf + 1) {
        const ssize_t r = recvNow(c->fd, sink_.data(), lf + 1 - taken, 0);
        if (r <= 0) return quietClose(c, "connection failed while reading its request");
        taken += static_cast<std::size_t>(r);
    }

    if (proofs_.contains(c)) return onSignature(c, line);
    onRequest(c, line);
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
        refuse(c, "ERR too many connections",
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
        return refuse(c, "ERR too many parked",
                      "already " + std::to_string(opt_.maxParkedPerSource) + " hosts of " + idText(id) + " from this source");
    park(c, id, false);
}

// A keyed host line: another key's claim is refused at once; otherwise the
// host must sign a fresh challenge before it parks. It keeps the deadline of
// its first line.
void Relay::challenge(Conn* c, const Request& req) {
    const PublicKey* owner = claims_.owner(req.id, wallSeconds());
    if (owner && *owner != req.key) return refuse(c, "ERR id taken", "another key for the claimed " + idText(req.id));
    Proof proof;
    proof.id = req.id;
    proof.key = req.key;
    if (RAND_bytes(proof.challenge.data(), static_cast<int>(proof.challenge.size())) != 1)
        return refuse(c, "ERR busy", "no random bytes for a challenge");
    if (!sendLine(c->fd, std::string(kChallengeVerb) + base64(proof.challenge)))
        return quietClose(c, "host gone before its challenge");
    proofs_[c] = proof;
    onHello(c, 0);  // a line sent before the challenge is answered now, not at the deadline
}

void Relay::onSignature(Conn* c, const std::string& line) {
    const auto pending = proofs_.find(c);
    const Proof proof = pending->second;
    proofs_.erase(pending);
    const std::string id = idText(proof.id);
    const auto sig = parseSignature(line);
    if (!sig) return refuse(c, "ERR bad signature", "no signature line from a host of " + id);
    if (!verifyClaim(proof.key, proof.challenge, id, *sig))
        return refuse(c, "ERR bad signature", "signature does not prove the key for " + id);
    const std::int64_t now = wallSeconds();
    const PublicKey* owner = claims_.owner(proof.id, now);
    if (owner && *owner != proof.key) return refuse(c, "ERR id taken", "another key for the claimed " + id);
    claims_.use(proof.id, proof.key, now);
    if (!owner) {
        logLine("claimed " + id + " by " + who(c) + " for key " + base64(proof.key));
        claimsChanged(true);
        dropPlain(proof.id);
    } else {
        claimsChanged(false);
    }
    park(c, proof.id, true);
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
    std::size_t taken = 0;
    while (taken < h.length) {
        const ssize_t r = recvNow(c->fd, buf, h.length - taken, 0);
        if (r <= 0) {
            quietClose(c, "connection failed while reading its PROXY header");
            return false;
        }
        taken += static_cast<std::size_t>(r);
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
        return refuse(c, "ERR full", "already " + std::to_string(opt_.maxParkedPerId) + " hosts parked for " + idText(id));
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

void Relay::join(Conn* v, std::uint32_t id) {
    detach(v);
    const ViewKey viewKey{sourceOf(v->from), id};
    if (opt_.maxViewersPerSource > 0 && v->from.valid()) {
        const auto it = views_.find(viewKey);
        if (it != views_.end() && it->second >= opt_.maxViewersPerSource)
            return refuse(v, "ERR too many viewers",
                          "already " + std::to_string(it->second) + " viewers of " + idText(id) + " from this source");
    }
    for (;;) {
        Conn* h = takeParked(id);
        if (!h) return refuse(v, "OFFLINE", "no host waits for " + idText(id));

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
            return refuse(v, "ERR busy", "cannot pair " + idText(id) + " now");
        }
        auto closePipes = [&] {
            for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
        };
        if (!sendLine(h->fd, "GO")) {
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

void Relay::refuse(Conn* c, std::string_view line, const std::string& why) {
    detach(c);
    proofs_.erase(c);
    logLine("refused " + who(c) + ": " + why);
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
    proofs_.erase(c);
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

void Relay::expire() {
    const std::int64_t now = nowMs();
    while (!hello_.empty() && hello_.front()->deadline <= now)
        refuse(hello_.front(), "ERR timeout", "no request within " + std::to_string(opt_.helloTimeoutMs) + " ms");
    while (!linger_.empty() && linger_.front()->deadline <= now) closeConn(linger_.front());
    while (!drain_.empty() && drain_.front()->deadline <= now) finish(drain_.front(), "held bytes not taken in time");
}

bool Relay::loadClaims() {
    sweepAt_ = nowMs() + kClaimSweepMs;
    if (opt_.stateFile.empty()) {
        claimsNote_ = "ID claims in memory only (no --state file)";
        return true;
    }
    struct stat st{};
    const bool firstStart = ::stat(opt_.stateFile.c_str(), &st) != 0 && errno == ENOENT;
    const Claims::Loaded r = claims_.load(opt_.stateFile, wallSeconds());
    if (!r.ok) {
        logLine("error: cannot read the state file " + opt_.stateFile + ": " + r.problem);
        return false;
    }
    // Better to refuse to start than to take claims that cannot be kept.
    std::string problem;
    if (firstStart && !claims_.save(opt_.stateFile, &problem)) {
        logLine("error: cannot write the state file: " + problem);
        return false;
    }
    claimsNote_ = "loaded " + std::to_string(r.claims) + " ID claims from " + opt_.stateFile +
                  (r.lapsed ? " (" + std::to_string(r.lapsed) + " lapsed)" : "");
    if (r.lapsed) claimsChanged(true);
    return true;
}

// New or dropped claims are written soon (at most one write a second), a
// refreshed last use with the next write or within the hour.
void Relay::claimsChanged(bool urgent) {
    if (opt_.stateFile.empty()) return;
    const std::int64_t now = nowMs();
    const std::int64_t want = urgent ? std::max(now, lastSave_ + kClaimSaveSpacingMs) : now + kClaimRefreshSaveMs;
    saveAt_ = saveAt_ < 0 ? want : std::min(saveAt_, want);
}

void Relay::saveClaims() {
    saveAt_ = -1;
    lastSave_ = nowMs();
    std::string problem;
    if (!claims_.save(opt_.stateFile, &problem)) {
        logLine("error: ID claims not saved: " + problem);
        saveAt_ = lastSave_ + kClaimSaveSpacingMs * 10;
    }
}

void Relay::claimHousekeeping() {
    const std::int64_t now = nowMs();
    if (now >= sweepAt_) {
        sweepAt_ = now + kClaimSweepMs;
        // An ID whose owner is parked right now is in use, whatever its date.
        const std::size_t lapsed = claims_.sweep(wallSeconds(), [&](std::uint32_t id) {
            const auto it = parked_.find(id);
            return it != parked_.end() && !it->second.empty() && it->second.front()->keyed;
        });
        if (lapsed) {
            logLine(std::to_string(lapsed) + " ID claims lapsed after 90 days unused");
            claimsChanged(true);
        }
    }
    if (saveAt_ >= 0 && now >= saveAt_) saveClaims();
}

void Relay::closeAll() {
    for (Pair& p : pairs_)
        for (int d = 0; d < 2; ++d) {
            ::close(p.pipeR[d]);
            ::close(p.pipeW[d]);
        }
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
    for (int* fd : {&listenFd_, &signalFd_, &epollFd_, &spareFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace

int runRelay(const RelayOptions& options) {
    Relay relay(options);
    return relay.run();
}

}  // namespace morvask::relay
