/*
 * Holds new connections, from the listener or handed over by the relay side, until each has sent
 * its complete first answer, and then passes them to the answered callback. One thread in run()
 * does the work with epoll: it sends the hello, gathers the answer without blocking, and drops
 * connections that are late or exceed the limits. Other threads only queue sockets, ask for the
 * count or request a stop; they do so under m_ and wake the loop through an eventfd. The waiting
 * connections are indexed by id, by source and by the size of each source, and admit and forget
 * must keep these in step. run() works once per object and closes what is left when it ends.
 */
#include "host/intake_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "channel/secure_channel.h"
#include "core/error.h"
#include "net/source_filter.h"

namespace morvask {

namespace {

// Connection ids are used as epoll tags too, so they must stay clear of these two values.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenTag = 1;
// Connections taken from the listen queue per readiness, so that hand-overs,
// answers and deadlines are served in between.
constexpr int kAcceptBurst = 256;
// Out of descriptors: the listener is left alone this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The watch is level-triggered: whatever is left unread or unaccepted is reported again by the
// next epoll_wait, so a handler may stop early.
void watch(int epoll, int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
}

}  // namespace

// If either descriptor could not be made, run() returns at once.
IntakeDoor::IntakeDoor(Limits limits, Callbacks callbacks) : limits_(limits), cb_(std::move(callbacks)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ >= 0 && wake_ >= 0) watch(epoll_, wake_, kWakeTag, EPOLLIN);
}

IntakeDoor::~IntakeDoor() {
    for (auto& h : handed_) h.sock->close();
    for (auto& [id, w] : waiting_) {
        w.sock->releaseDescriptor();
        w.sock->close();
    }
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

// Gives the key under which connections are counted together. Text that is no IP address gives an
// empty string, which admit turns into the shared relay source.
std::string IntakeDoor::sourceOf(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        // An IPv4 address in IPv6 form is that IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            std::memcpy(&v4, v6.s6_addr + 12, 4);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        // Clears the lower 8 of the 16 bytes, so that all addresses of one /64 network count as
        // one source and changing the lower half gains nothing.
        std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return {};
}

void IntakeDoor::takeRelay(std::shared_ptr<Sock> sock, const std::string& who, const std::string& address) {
    {
        // The check and the push share one lock: a socket is either queued before the stop, and
        // then closed by run() at the latest, or still in `sock` afterwards and closed here.
        std::lock_guard g(m_);
        if (!stopped_) {
            handed_.push_back({std::move(sock), who, address});
            sock = nullptr;
        }
    }
    if (sock) {
        sock->close();
        return;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void IntakeDoor::stop() {
    {
        std::lock_guard g(m_);
        // Set before the wake-up is written, so the round that the wake-up starts finds it.
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

std::size_t IntakeDoor::waiting() const {
    std::lock_guard g(m_);
    // Counts handed-over sockets that the loop has not yet admitted as well. count_ stands in for
    // waiting_.size(), since the loop changes waiting_ without the lock.
    return count_ + handed_.size();
}

void IntakeDoor::run(const std::shared_ptr<Listener>& listener) {
    {
        std::lock_guard g(m_);
        if (stopped_ || ran_ || epoll_ < 0 || wake_ < 0) return;
        ran_ = true;
    }
    // Without a listener the loop still serves connections from takeRelay.
    int listenFd = listener ? listener->holdDescriptor() : -1;
    if (listenFd >= 0) watch(epoll_, listenFd, kListenTag, EPOLLIN);
    Clock::time_point resumeAccepting{};
    std::optional<Clock::time_point> blockEnds;
    bool acceptPaused = false;
    auto lastTick = Clock::now();
    std::array<epoll_event, 256> events;
    for (;;) {
        auto now = Clock::now();
        auto next = lastTick + std::chrono::seconds(1);
        // Looking at the first entry is enough: ids grow with each admission and helloAt is taken
        // then, so the lowest id has the earliest deadline.
        if (!waiting_.empty()) next = std::min(next, waiting_.begin()->second.helloAt + limits_.firstAnswer);
        if (acceptPaused) next = std::min(next, resumeAccepting);
        if (blockEnds) next = std::min(next, *blockEnds);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        // The cast cuts off fractions, so one millisecond is added: 250.7 ms left becomes 251, and
        // the loop wakes after the deadline instead of spinning just before it. The lower bound of
        // 0 keeps a deadline already past from becoming a negative timeout, which would wait
        // without end.
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
        // Answers and hang-ups first, then new connections: one that hung up
        // just before a newcomer of its address came must not count against
        // the newcomer.
        bool listenerReady = false;
        for (int i = 0; i < n; ++i) {
            // A connection may have been dropped by an earlier event of the same batch. Ids are
            // not reused, so its leftover event matches nothing and is skipped.
            const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == kListenTag) {
                listenerReady = true;
            } else if (tag == kWakeTag) {
                std::uint64_t v;
                (void)!::read(wake_, &v, sizeof v);
                std::vector<Handed> handed;
                {
                    std::lock_guard g(m_);
                    // Taken out under the lock and admitted after it is released, because admit
                    // locks m_ itself.
                    handed.swap(handed_);
                }
                for (auto& h : handed) admit(std::move(h.sock), h.who, h.address, true);
            } else if (waiting_.contains(tag)) {
                read(tag);
            }
        }
        if (listenerReady && listenFd >= 0) acceptAll(listenFd);
        now = Clock::now();
        // The listener was shut down (sharing stops) or failed for good.
        if (listenFd >= 0 && acceptFailed_) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd, nullptr);
            listener->releaseDescriptor();
            // From here on the loop serves only relay hand-overs and the connections already
            // waiting.
            listenFd = -1;
        }
        if (listenFd >= 0 && outOfDescriptors_) {
            outOfDescriptors_ = false;
            // The listener leaves epoll during the pause; being level-triggered, it would
            // otherwise wake the loop again at once while connections are queued.
            acceptPaused = true;
            resumeAccepting = now + kAcceptPause;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd, nullptr);
        }
        if (acceptPaused && now >= resumeAccepting) {
            acceptPaused = false;
            if (listenFd >= 0) watch(epoll_, listenFd, kListenTag, EPOLLIN);
        }
        // Runs after the reads, so an answer that was picked up in this round still counts
        // although its deadline has just passed.
        expire();
        blockEnds = listenFd >= 0 ? updateBlocks(listenFd, now) : std::nullopt;
        if (now - lastTick >= std::chrono::seconds(1)) {
            lastTick = now;
            if (cb_.tick) cb_.tick();
        }
        std::lock_guard g(m_);
        if (stopped_) break;
    }
    while (!waiting_.empty()) forget(waiting_.begin()->first, true);
    // Takes the filter off the listening socket again, as the socket may outlive this loop.
    if (listenFd >= 0 && !blocked_.empty()) SourceFilter::set(listenFd, {});
    if (listenFd >= 0) {
        // During a pause the listener is already out of epoll.
        if (!acceptPaused) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd, nullptr);
        listener->releaseDescriptor();
    }
    // Sockets handed over since the last round. stopped_ is set by now, so takeRelay adds no more
    // after this swap.
    std::vector<Handed> left;
    {
        std::lock_guard g(m_);
        left.swap(handed_);
    }
    for (auto& h : left) h.sock->close();
    if (cb_.tick) cb_.tick();
}

void IntakeDoor::acceptAll(int listenFd) {
    // When each source's hung-up connections were last looked for in this
    // burst (the next id then): again only once another has been admitted.
    std::unordered_map<std::string, std::uint64_t> reaped;
    for (int i = 0; i < kAcceptBurst; ++i) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // These errors concern one call or one connection and not the listener, so the burst
            // goes on with the next.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // A flood that took every descriptor (or the memory for one):
            // serve again once some are free rather than spin or give up.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                outOfDescriptors_ = true;
                return;
            }
            // Any other error counts as final: run() sees the flag and lets the listener go.
            acceptFailed_ = true;
            return;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        // Turned away before anything is spent on it.
        // Connections of the address that hung up meanwhile are no longer
        // waiting; looked for again only after an admission, so that a
        // flood that is turned away does not pay for it each time.
        if (cb_.mayEvaluate && !cb_.mayEvaluate(text, waitingFrom(text))) {
            auto [at, fresh] = reaped.try_emplace(text, 0);
            if (fresh || at->second != nextId_) {
                // If nextId_ is 40 at the first look, further refused connections of this address
                // skip the search until an admission makes it 41.
                at->second = nextId_;
                reapHungUp(text);
            }
        }
        // Asked a second time because reapHungUp may have lowered the number waiting from this
        // address.
        if (cb_.mayEvaluate && !cb_.mayEvaluate(text, waitingFrom(text))) {
            ::close(fd);
            report(AttemptLog::Drop::overBudget, text, false);
            strike(a.sin_addr.s_addr, Clock::now());
            continue;
        }
        Sock::tune(fd);
        admit(std::make_shared<Sock>(fd), text, text, false);
    }
}

// Direct connections were put to mayEvaluate in acceptAll before a Sock was made for them; relay
// ones are asked here. On every path the socket ends up either in waiting_ or closed.
void IntakeDoor::admit(std::shared_ptr<Sock> sock, std::string who, std::string address, bool viaRelay) {
    std::string source = sourceOf(address);
    if (viaRelay) {
        if (source.empty()) {
            source = kRelaySource;
            address.clear();
        }
        if (cb_.mayEvaluate && !cb_.mayEvaluate(source, waitingFrom(source))) {
            sock->close();
            report(AttemptLog::Drop::overBudget, address.empty() ? who : address, true);
            return;
        }
    }
    if (!makeRoom(source, address.empty() ? who : address, viaRelay)) {
        sock->close();
        return;
    }
    Waiting w;
    try {
        w.hello = SecureChannel::hostHello(cb_.offerV2);
        w.fd = sock->holdDescriptor();
    } catch (const ConnectionError&) {
        sock->close();  // no hello made of zeros; or the connection is gone already
        return;
    }
    // A fresh connection's send buffer is empty: the hello goes out whole.
    const ssize_t sent = ::send(w.fd, w.hello.data(), w.hello.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A short or failed send is treated as a lost connection, as nothing here would send the rest
    // later.
    if (sent != static_cast<ssize_t>(w.hello.size())) {
        sock->releaseDescriptor();
        sock->close();
        return;
    }
    const std::uint64_t id = nextId_++;
    watch(epoll_, w.fd, id, EPOLLIN | EPOLLRDHUP);
    w.sock = std::move(sock);
    w.who = std::move(who);
    w.address = std::move(address);
    w.source = source;
    w.viaRelay = viaRelay;
    w.helloAt = Clock::now();
    waiting_.emplace(id, std::move(w));
    auto& mine = bySource_[source];
    // sizes_ holds one (count, source) pair per source, so the old pair goes before the count
    // changes: a third connection replaces (2, source) with (3, source).
    if (!mine.empty()) sizes_.erase({mine.size(), source});
    mine.insert(id);
    sizes_.insert({mine.size(), source});
    std::lock_guard g(m_);
    count_ = waiting_.size();
}

std::size_t IntakeDoor::waitingFrom(const std::string& source) const {
    const auto it = bySource_.find(source);
    return it == bySource_.end() ? 0 : it->second.size();
}

// Decides whether a newcomer may wait, dropping an older connection if needed. A source at its own
// bound loses its oldest one to the newcomer; a limit of 0 is treated as 1.
bool IntakeDoor::makeRoom(const std::string& source, const std::string& named, bool viaRelay) {
    // Relay viewers whose addresses are unknown all share one source: for
    // them only the bound in all counts.
    const std::size_t cap = source == kRelaySource ? limits_.inAll : limits_.perSource;
    const auto it = bySource_.find(source);
    std::size_t mine = it == bySource_.end() ? 0 : it->second.size();
    if (mine >= std::max<std::size_t>(cap, 1)) {
        drop(*it->second.begin(), AttemptLog::Drop::sourceFull);
        --mine;
    }
    if (waiting_.size() < std::max<std::size_t>(limits_.inAll, 1)) return true;
    const auto& [most, whose] = *sizes_.rbegin();
    // When the door is full, the source with the most connections gives way, but only to a smaller
    // one. With a limit of 4, A holding 3 and B 1, a newcomer from C or B pushes out A's oldest,
    // while another from A is refused since 3 <= 3.
    if (most <= mine) {
        report(AttemptLog::Drop::doorFull, named, viaRelay);
        return false;
    }
    drop(*bySource_.at(whose).begin(), AttemptLog::Drop::doorFull);
    return true;
}

// Gathers the fixed-size answer, which may arrive in several pieces; w.got keeps the position
// between calls.
void IntakeDoor::read(std::uint64_t id) {
    Waiting& w = waiting_.at(id);
    for (;;) {
        const ssize_t n = ::recv(w.fd, w.answer + w.got, sizeof w.answer - w.got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return forget(id, true);  // gone before its answer: nothing to count
        w.got += static_cast<std::size_t>(n);
        // Leaves the loop as soon as the buffer is full, so recv is never called with a length of
        // 0, whose result of 0 would look like a hang-up.
        if (w.got == sizeof w.answer) break;
    }
    Answered a;
    a.sock = w.sock;
    a.hello = std::move(w.hello);
    a.answer.assign(w.answer, w.answer + sizeof w.answer);
    a.who = std::move(w.who);
    a.address = std::move(w.address);
    // Copied and not moved, because forget still needs w.source to find the entry in bySource_.
    a.source = w.source;
    a.viaRelay = w.viaRelay;
    a.helloAt = w.helloAt;
    // Done before the callback, so the connection is out of epoll and no longer counted as waiting
    // when somebody else takes it over. It stays open, and a.sock keeps it alive.
    forget(id, false);
    if (cb_.answered)
        cb_.answered(std::move(a));
    else
        a.sock->close();
}

void IntakeDoor::reapHungUp(const std::string& source) {
    const auto it = bySource_.find(source);
    if (it == bySource_.end()) return;
    // Collected first, because forget erases from the very set being walked and may remove the
    // source's entry altogether.
    std::vector<std::uint64_t> gone;
    for (const std::uint64_t id : it->second) {
        char b;
        // Peeking leaves any answer bytes in place for read(). A result of 0 means the other end
        // has closed; having no data yet is not a hang-up.
        const ssize_t n = ::recv(waiting_.at(id).fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone.push_back(id);
    }
    for (const std::uint64_t id : gone) forget(id, true);
}

void IntakeDoor::drop(std::uint64_t id, AttemptLog::Drop why) {
    const Waiting& w = waiting_.at(id);
    // Reported first, since forget destroys the entry that w refers to.
    report(why, w.address.empty() ? w.who : w.address, w.viaRelay);
    forget(id, true);
}

// The single way out of waiting_: it undoes what admit registered. With `close` false the socket
// lives on with whoever holds another reference.
void IntakeDoor::forget(std::uint64_t id, bool close) {
    const auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);
    // The descriptor is held until epoll has let go of it, so that its number cannot pass to
    // another connection in between.
    w.sock->releaseDescriptor();
    if (close) w.sock->close();
    auto& mine = bySource_.at(w.source);
    sizes_.erase({mine.size(), w.source});
    mine.erase(id);
    // A source with nothing waiting keeps no entry, so the maps do not grow with every address
    // ever seen, and makeRoom finds only sources that have something to drop.
    if (mine.empty())
        bySource_.erase(w.source);
    else
        sizes_.insert({mine.size(), w.source});
    waiting_.erase(it);
    std::lock_guard g(m_);
    count_ = waiting_.size();
}

void IntakeDoor::expire() {
    const auto now = Clock::now();
    // Stops at the first connection still in time, as all later ids were admitted after it.
    while (!waiting_.empty() && waiting_.begin()->second.helloAt + limits_.firstAnswer <= now)
        drop(waiting_.begin()->first, AttemptLog::Drop::noAnswer);
}

void IntakeDoor::report(AttemptLog::Drop why, const std::string& address, bool viaRelay) {
    if (cb_.dropped) cb_.dropped(why, address, viaRelay);
}

}  // namespace morvask
