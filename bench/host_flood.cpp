// Connection floods against the real morvask-host: silent connections
// opened at a steady rate from 127.0.0.1 (500, 1,500 and 3,000 a second),
// each held open without a byte until the other side closes it, while a
// viewer with the right password logs in from 127.0.0.2 once a second.
// First straight to the host's port, then through the real morvask-relay:
// there every flood connection sends "VIEW <id>" and then nothing, and the
// viewer asks the relay for the host as well (from 127.0.0.2, so the relay
// counts it apart from the flood); then the relay flood again from two
// addresses in turn (127.0.0.1 and 127.0.0.3), since the relay caps what one
// address may hold.
//
// Per level it prints the logins attempted and admitted, how long they took
// (median and most, from the connect to the admission record), how each one
// that failed ended, the open rate the flood actually reached, how its
// connections ended (the host's hello seen, closed or reset by the other
// side, refused at connect, still connecting or still open at the end of
// the level; through the relay, the relay's first line), and the host's
// peak threads and descriptors and its CPU. Figures only, no verdict.
//
// Usage: morvask_bench_host_flood [seconds per level, default 10] [direct|relay|both] [rate...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/msg.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/process_sampler.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HostProcess;
using test::TestViewer;

namespace {

constexpr const char* kPassword = "sel-ölçümü şifresi";
// Connections opened a second, per level (unless given on the command line).
std::vector<int> rates{500, 1500, 3000};
// A login that is not admitted within this counts as failed.
constexpr int kLoginSeconds = 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The flood: one thread, one epoll set, every connection non-blocking. New
// connections are opened on a 1 ms schedule so that the count opened keeps
// up with rate × time; when it falls behind, the achieved rate says so.
class Flood {
public:
    struct Figures {
        long attempted = 0;        // connect() called
        long socketFailed = 0;     // no socket or connect() failed at once (errno below)
        long established = 0;
        long connectRefused = 0;   // reset or refused during the connect
        long connectOther = 0;
        long stillConnecting = 0;  // the level ended with the handshake unanswered
        long greeted = 0;          // the host's hello arrived (through the relay: after "OK")
        long closedByPeer = 0;     // ended by the other side (orderly close)
        long resetByPeer = 0;
        long openAtEnd = 0;        // still held open when the level ended
        double openSeconds = 0;    // the time the opening went on
        std::map<std::string, long> relayLines;  // through the relay: its first line
        std::map<std::string, long> socketErrors;
    };

    // relayId empty: straight to the host; otherwise "VIEW <relayId>" first.
    // sources: loopback addresses taken in turn (empty: the default one).
    Flood(int port, std::string relayId, int rate, Clock::duration length, std::vector<std::string> sources = {})
        : port_(port), relayId_(std::move(relayId)), rate_(rate), length_(length), sources_(std::move(sources)),
          t_([this] { run(); }) {}
    ~Flood() { join(); }
    void join() {
        if (t_.joinable()) t_.join();
    }
    const Figures& figures() const { return fig_; }

private:
    // open: the host's bytes may come; refused: the relay said no and
    // closes.
    enum class State { unused, connecting, awaitingLine, open, refused };
    struct Conn {
        State state = State::unused;
        bool greeted = false;
        std::string line;
    };

    void run() {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) return;
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        conns_.resize(static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        const auto start = Clock::now();
        const auto end = start + length_;
        std::vector<epoll_event> events(1024);
        for (auto now = start; now < end; now = Clock::now()) {
            const long due = static_cast<long>(seconds(now - start) * rate_);
            // A bounded burst when behind, so that the level still ends on time.
            for (int k = 0; k < 64 && fig_.attempted < due; ++k) open(a);
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 1);
            for (int i = 0; i < n; ++i) serve(events[i].data.fd, events[i].events);
        }
        fig_.openSeconds = seconds(Clock::now() - start);
        for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
            Conn& c = conns_[fd];
            if (c.state == State::unused) continue;
            if (c.state == State::connecting)
                ++fig_.stillConnecting;
            else
                ++fig_.openAtEnd;
            finish(static_cast<int>(fd));
        }
        ::close(ep_);
    }

    void open(const sockaddr_in& a) {
        ++fig_.attempted;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failed(errno);
            return;
        }
        if (static_cast<std::size_t>(fd) >= conns_.size()) {
            ::close(fd);
            failed(EMFILE);
            return;
        }
        if (!sources_.empty()) {
            // The port is chosen at connect, for the whole address pair.
            int one = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, sources_[fig_.attempted % sources_.size()].c_str(), &from.sin_addr);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                failed(errno);
                ::close(fd);
                return;
            }
        }
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        if (r != 0 && errno != EINPROGRESS) {
            failed(errno);
            ::close(fd);
            return;
        }
        conns_[fd] = Conn{State::connecting, false, {}};
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }

    void failed(int err) {
        ++fig_.socketFailed;
        ++fig_.socketErrors[std::strerror(err)];
    }

    void serve(int fd, std::uint32_t what) {
        Conn& c = conns_[fd];
        if (c.state == State::connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                ++(err == ECONNREFUSED || err == ECONNRESET ? fig_.connectRefused : fig_.connectOther);
                finish(fd);
                return;
            }
            if (!(what & (EPOLLOUT | EPOLLIN | EPOLLHUP | EPOLLRDHUP))) return;
            ++fig_.established;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
            if (relayId_.empty()) {
                c.state = State::open;
            } else {
                const std::string line = "VIEW " + relayId_ + "\n";
                (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                c.state = State::awaitingLine;
            }
        }
        char buf[512];
        for (;;) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                std::size_t used = 0;
                if (c.state == State::awaitingLine) {
                    while (used < static_cast<std::size_t>(r) && buf[used] != '\n') c.line += buf[used++];
                    if (used == static_cast<std::size_t>(r)) continue;  // the line goes on
                    ++used;
                    ++fig_.relayLines[c.line];
                    c.state = c.line == "OK" ? State::open : State::refused;
                    if (used == static_cast<std::size_t>(r)) continue;
                }
                if (c.state == State::open && !c.greeted) {
                    c.greeted = true;
                    ++fig_.greeted;
                }
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (r < 0 && errno == EINTR) continue;
            if (c.state == State::awaitingLine) ++fig_.relayLines[c.line.empty() ? "(closed before a line)" : c.line];
            ++(r == 0 ? fig_.closedByPeer : fig_.resetByPeer);
            finish(fd);
            return;
        }
    }

    void finish(int fd) {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        conns_[fd] = Conn{};
    }

    const int port_;
    const std::string relayId_;
    const int rate_;
    const Clock::duration length_;
    const std::vector<std::string> sources_;
    int ep_ = -1;
    std::vector<Conn> conns_;
    Figures fig_;
    std::thread t_;
};

// The legitimate viewer: one login a second from 127.0.0.2, each on its own
// thread so that a slow one does not delay the next.
class Logins {
public:
    // relayPort 0: straight to hostPort.
    Logins(int hostPort, int relayPort, std::string id, Clock::duration length)
        : hostPort_(hostPort), relayPort_(relayPort), id_(std::move(id)), t_([this, length] { run(length); }) {}
    ~Logins() { join(); }
    void join() {
        if (t_.joinable()) t_.join();
    }

    int attempted() const { return static_cast<int>(results_.size()); }
    int admitted() const {
        return static_cast<int>(std::count_if(results_.begin(), results_.end(), [](const auto& r) { return r.ok; }));
    }
    // Seconds of the admitted logins, sorted.
    std::vector<double> times() const {
        std::vector<double> t;
        for (const auto& r : results_)
            if (r.ok) t.push_back(r.seconds);
        std::sort(t.begin(), t.end());
        return t;
    }
    std::map<std::string, int> failures() const {
        std::map<std::string, int> m;
        for (const auto& r : results_)
            if (!r.ok) ++m[r.how];
        return m;
    }

private:
    struct Result {
        bool ok = false;
        double seconds = 0;
        std::string how;
    };

    void run(Clock::duration length) {
        const auto start = Clock::now();
        std::vector<std::thread> tries;
        for (int i = 0; start + i * 1s < start + length; ++i) {
            std::this_thread::sleep_until(start + i * 1s);
            results_.emplace_back();
            tries.emplace_back([this, &r = results_.back()] { r = once(); });
        }
        for (auto& t : tries) t.join();
    }

    Result once() const {
        Result r;
        const auto t0 = Clock::now();
        try {
            auto v = relayPort_ ? TestViewer::viaRelayFrom("127.0.0.2", relayPort_, id_, kLoginSeconds)
                                : TestViewer::directFrom("127.0.0.2", hostPort_, kLoginSeconds);
            switch (v->login(kPassword, kLoginSeconds)) {
            case TestViewer::Outcome::accepted:
                r.ok = true;
                r.seconds = seconds(Clock::now() - t0);
                v->send(Msg::bye);
                break;
            case TestViewer::Outcome::denied: r.how = "denied"; break;
            case TestViewer::Outcome::wrongPassword: r.how = "wrong password"; break;
            case TestViewer::Outcome::closed: r.how = "closed during the handshake"; break;
            }
        } catch (const std::exception& e) {
            r.how = e.what();
        }
        if (!r.ok) r.how += " after " + std::to_string(static_cast<int>(seconds(Clock::now() - t0) * 1000)) + " ms";
        return r;
    }

    const int hostPort_;
    const int relayPort_;
    const std::string id_;
    std::deque<Result> results_;  // stable addresses for the login threads
    std::thread t_;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5))];
}

std::string join(const std::map<std::string, long>& m) {
    std::string out;
    for (const auto& [k, v] : m) out += (out.empty() ? "" : "; ") + k + " " + std::to_string(v);
    return out.empty() ? "-" : out;
}

// Waits (bounded) until the host holds no more threads and descriptors than
// when idle, so that one level does not start with the last one's leftovers.
void settle(const HostProcess& host, int threads, int fds) {
    const auto end = Clock::now() + 30s;
    while ((host.threads() > threads || host.descriptors() > fds) && Clock::now() < end)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
}

struct Row {
    std::string route;
    int rate;
    int attempted, admitted;
    double median, max;
    Flood::Figures flood;
    int threads, fds;
    double cpu;
    int relayFds = 0;
    double relayCpu = 0;
};

// One route: every level in turn against a fresh host, the flood from
// floodSources (empty: 127.0.0.1). False when the host or the relay could
// not be set up.
bool runRoute(bool viaRelay, const std::vector<std::string>& floodSources, const std::string& display,
              Clock::duration length, std::vector<Row>& rows) {
    const std::string route = !viaRelay ? "direct" : floodSources.size() > 1 ? "relay, flood from 2 addresses" : "relay";
    std::optional<test::RelayProcess> relay;
    try {
        if (viaRelay) relay.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    test::HostOptions o;
    o.display = display;
    o.password = kPassword;
    o.port = test::freePort();
    if (relay) o.relayPort = relay->port();
    HostProcess host(o);
    const auto idLine = host.waitLine("ID: ");
    std::smatch m;
    if (!host.waitLine("Paylaşım açık. ID: ") || !idLine ||
        !std::regex_match(*idLine, m, std::regex(R"(ID: (\d{3}) (\d{3}) (\d{3}))"))) {
        std::fprintf(stderr, "the host did not start:\n%s", host.output().c_str());
        return false;
    }
    const std::string id = m[1].str() + m[2].str() + m[3].str();
    if (relay && !relay->waitFor("parked " + id, 6)) {
        std::fprintf(stderr, "the host's relay slots did not park:\n%s", relay->log().c_str());
        return false;
    }
    std::this_thread::sleep_for(500ms);
    const int idleThreads = host.threads(), idleFds = host.descriptors();
    std::printf("%s: host idle with %d threads and %d descriptors (its limit 1024)\n", route.c_str(), idleThreads,
                idleFds);

    for (const int rate : rates) {
        std::ifstream loadavg("/proc/loadavg");
        std::string load1;
        loadavg >> load1;
        test::ProcessSampler sampler(host.pid());
        std::optional<test::ProcessSampler> relaySampler;
        if (relay) relaySampler.emplace(relay->pid());
        Flood flood(relay ? relay->port() : o.port, relay ? id : "", rate, length, floodSources);
        std::this_thread::sleep_for(300ms);  // the flood is under way when the first login starts
        Logins logins(o.port, relay ? relay->port() : 0, id, length - 300ms);
        flood.join();
        logins.join();
        sampler.stop();
        if (relaySampler) relaySampler->stop();
        const auto& f = flood.figures();
        const auto t = logins.times();
        Row r{route, rate, logins.attempted(), logins.admitted(), percentile(t, 0.5),
              t.empty() ? -1 : t.back(), f, sampler.maxThreads(), sampler.maxDescriptors(), sampler.cpuShare()};
        if (relaySampler) {
            r.relayFds = relaySampler->maxDescriptors();
            r.relayCpu = relaySampler->cpuShare();
        }
        rows.push_back(r);
        std::printf("%-6s %4d/s (load average %s before): logins %d/%d admitted, login median %.3f s, max %.3f s; opened %.0f/s "
                    "(%ld in %.1f s), established %ld, hello seen %ld, closed by the other side %ld, reset %ld, "
                    "refused at connect %ld, other connect errors %ld, socket errors %ld [%s], still connecting "
                    "at the end %ld, open at the end %ld; host peak %d threads, %d descriptors, CPU %.0f %% of a core\n",
                    r.route.c_str(), rate, load1.c_str(), r.admitted, r.attempted, r.median, r.max, f.attempted / f.openSeconds,
                    f.attempted, f.openSeconds, f.established, f.greeted, f.closedByPeer, f.resetByPeer,
                    f.connectRefused, f.connectOther, f.socketFailed, join(f.socketErrors).c_str(), f.stillConnecting,
                    f.openAtEnd, r.threads, r.fds, r.cpu * 100);
        if (relay)
            std::printf("       relay's answers: %s; relay peak %d descriptors, CPU %.0f %% of a core\n",
                        join(f.relayLines).c_str(), r.relayFds, r.relayCpu * 100);
        for (const auto& [how, n] : logins.failures()) std::printf("       login failed %dx: %s\n", n, how.c_str());
        std::fflush(stdout);
        settle(host, idleThreads, idleFds);
    }
    if (host.stop() != 0) std::fprintf(stderr, "the host did not stop cleanly:\n%s", host.output().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string which = argc > 2 ? argv[2] : "both";
    if (argc > 3) {
        rates.clear();
        for (int i = 3; i < argc; ++i) rates.push_back(std::max(1, std::atoi(argv[i])));
    }
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    const rlim_t files = test::raiseFileLimit();
    std::printf("flood levels of %.0f s; this process may hold %llu descriptors; %u cores\n", secs,
                static_cast<unsigned long long>(files), std::thread::hardware_concurrency());

    test::Xvfb xvfb("1280x720");
    std::vector<Row> rows;
    if (which != "relay" && !runRoute(false, {}, xvfb.display(), length, rows)) return 1;
    if (which != "direct" && !runRoute(true, {}, xvfb.display(), length, rows)) return 1;
    // Two addresses: together they may hold more of the host's relay slots
    // than the relay lets one address hold.
    if (which != "direct" && !runRoute(true, {"127.0.0.1", "127.0.0.3"}, xvfb.display(), length, rows)) return 1;

    std::printf("\n| route | opened/s wanted | achieved | logins admitted | login median / max (s) | "
                "flood: hello seen | closed / reset by the other side | still connecting at the end | "
                "host peak threads / descriptors | host CPU |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %d | %.0f | %d / %d | %.3f / %.3f | %ld | %ld / %ld | %ld | %d / %d | %.0f %% |\n",
                    r.route.c_str(), r.rate, r.flood.attempted / r.flood.openSeconds, r.admitted, r.attempted,
                    r.median, r.max, r.flood.greeted, r.flood.closedByPeer, r.flood.resetByPeer,
                    r.flood.stillConnecting, r.threads, r.fds, r.cpu * 100);
    return 0;
}
