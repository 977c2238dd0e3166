// morvask-host under a flood of connections that never finish their
// handshake: 1,000 opened at once and held silent, or trickling one byte at a
// time. The host must not crash, must keep its threads and descriptors
// bounded, must close every such connection within the one handshake
// deadline however its bytes trickle in, and must still let a legitimate
// viewer in. The figures (how long the viewer's login took, the host's peak
// threads and descriptors) are printed; only generous liveness bounds are
// asserted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/msg.h"
#include "net/listener.h"
#include "tests/support/host_process.h"
#include "tests/support/loopback.h"
#include "tests/support/proc_stats.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HostProcess;
using test::TestViewer;

namespace {

constexpr const char* kPassword = "sunucu-odası";
constexpr int kFlood = 1000;
// The host's handshake deadline, and what we allow beyond it for scheduling.
constexpr auto kDeadline = 15s;
constexpr auto kDeadlineSlack = 2500ms;
constexpr auto kFloodFor = kDeadline + kDeadlineSlack + 3s;
// The host's bound on connections in intake. An intake thread gives its
// place back as its work ends, and the next connection may start on it
// while that thread is still exiting (slow under AddressSanitizer), so the
// process may briefly hold up to one exiting thread per place besides.
constexpr int kIntakeThreads = 256;
constexpr int kExitingAtMost = kIntakeThreads;

// Many raw connections driven by one thread with poll: opened at once, then
// held silent or fed one byte at a time. A connection counts as taken by the
// host once the host's hello has arrived on it.
class Flood {
public:
    enum class Mode { silent, trickle };

    Flood(int port, Mode mode, std::chrono::milliseconds byteEvery = 600ms)
        : port_(port), mode_(mode), byteEvery_(byteEvery) {}
    ~Flood() {
        if (worker_.joinable()) worker_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }

    // Opens every connection on the worker thread; returns once all connects
    // are under way.
    void start(std::chrono::milliseconds runFor) {
        worker_ = std::thread([this, runFor] { run(runFor); });
        std::unique_lock lk(m_);
        cv_.wait_for(lk, 20s, [&] { return issued_; });
    }
    void join() {
        if (worker_.joinable()) worker_.join();
    }

    struct Figures {
        int issued = 0, refused = 0, taken = 0, closedByHost = 0, openAtEnd = 0;
        Clock::duration longestHeld{};  // from the hello to the host's close (or the end)
        int heldPastDeadline = 0;
    };
    Figures figures() const { return fig_; }

private:
    struct Conn {
        int fd = -1;
        enum { connecting, open, ended } state = connecting;
        bool taken = false;
        int sent = 0;
        Clock::time_point takenAt{};
    };

    void run(std::chrono::milliseconds runFor) {
        conns_.resize(kFlood);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (auto& c : conns_) {
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                c.state = Conn::ended;
                ++fig_.refused;
                continue;
            }
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
                c.state = Conn::ended;
                ++fig_.refused;
                continue;
            }
            ++fig_.issued;
        }
        {
            std::lock_guard g(m_);
            issued_ = true;
        }
        cv_.notify_all();

        const auto end = Clock::now() + runFor;
        auto nextByte = Clock::now();
        std::vector<pollfd> pfds;
        std::vector<Conn*> which;
        char buf[256];
        while (Clock::now() < end) {
            const auto now = Clock::now();
            if (mode_ == Mode::trickle && now >= nextByte) {
                for (auto& c : conns_) {
                    // One byte short of a proof: a whole one would be a
                    // failed password attempt, which the guessing benchmark
                    // covers.
                    if (c.state != Conn::open || c.sent >= 31) continue;
                    ++c.sent;
                    const char b = 'x';
                    if (::send(c.fd, &b, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        ended(c, now);
                }
                nextByte = now + byteEvery_;
            }
            pfds.clear();
            which.clear();
            for (auto& c : conns_) {
                if (c.state == Conn::ended) continue;
                pfds.push_back({c.fd, static_cast<short>(c.state == Conn::connecting ? POLLOUT : POLLIN), 0});
                which.push_back(&c);
            }
            if (pfds.empty()) break;
            if (::poll(pfds.data(), pfds.size(), 50) <= 0) continue;
            const auto at = Clock::now();
            for (std::size_t i = 0; i < pfds.size(); ++i) {
                Conn& c = *which[i];
                if (!pfds[i].revents) continue;
                if (c.state == Conn::connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err) {
                        c.state = Conn::ended;
                        ++fig_.refused;
                    } else {
                        c.state = Conn::open;
                    }
                    continue;
                }
                for (;;) {
                    const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        if (!c.taken) {
                            c.taken = true;
                            c.takenAt = at;
                            ++fig_.taken;
                        }
                        continue;
                    }
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    ended(c, at);
                    break;
                }
            }
        }
        const auto now = Clock::now();
        for (auto& c : conns_) {
            if (c.state == Conn::ended) continue;
            ++fig_.openAtEnd;
            if (c.taken) hold(now - c.takenAt);
            ::close(c.fd);
            c.fd = -1;
            c.state = Conn::ended;
        }
    }

    void ended(Conn& c, Clock::time_point at) {
        c.state = Conn::ended;
        ::close(c.fd);
        c.fd = -1;
        ++fig_.closedByHost;
        if (c.taken) hold(at - c.takenAt);
    }
    void hold(Clock::duration d) {
        fig_.longestHeld = std::max(fig_.longestHeld, d);
        if (d > kDeadline + kDeadlineSlack) ++fig_.heldPastDeadline;
    }

    const int port_;
    const Mode mode_;
    const std::chrono::milliseconds byteEvery_;
    std::vector<Conn> conns_;
    Figures fig_;
    std::mutex m_;
    std::condition_variable cv_;
    bool issued_ = false;
    std::thread worker_;
};

// Samples the host's threads and descriptors until stopped; the peaks.
class Sampler {
public:
    explicit Sampler(const HostProcess& h) : h_(h), t_([this] { loop(); }) {}
    ~Sampler() { stop(); }
    void stop() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }
    int maxThreads() const { return maxThreads_; }
    int maxDescriptors() const { return maxFds_; }

private:
    void loop() {
        while (!stop_) {
            maxThreads_ = std::max(maxThreads_.load(), h_.threads());
            maxFds_ = std::max(maxFds_.load(), h_.descriptors());
            std::this_thread::sleep_for(20ms);
        }
    }
    const HostProcess& h_;
    std::atomic<bool> stop_{false};
    std::atomic<int> maxThreads_{0}, maxFds_{0};
    std::thread t_;
};

// What each open descriptor of a process is, with the TCP state of sockets.
std::string describeDescriptors(pid_t pid) {
    std::map<std::string, std::string> tcpState;  // socket inode -> state (hex, as in /proc/net/tcp)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
            tcpState[inode] = st + " " + local + "->" + remote;
        }
    }
    std::string out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream comm(it->path() / "comm"), sys(it->path() / "syscall");
        std::string c, sc;
        std::getline(comm, c);
        std::getline(sys, sc);
        out += "thread " + it->path().filename().string() + " " + c + ": " + sc + "\n";
    }
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code ec2;
        const std::string target = std::filesystem::read_symlink(it->path(), ec2).string();
        out += it->path().filename().string() + " " + target;
        if (target.rfind("socket:[", 0) == 0) {
            const auto inode = target.substr(8, target.size() - 9);
            if (auto t = tcpState.find(inode); t != tcpState.end()) out += " tcp " + t->second;
        }
        out += "\n";
    }
    return out;
}

class HostFloodTest : public ::testing::TestWithParam<Flood::Mode> {};

TEST_P(HostFloodTest, HostSurvivesBoundedAndAdmitsALegitimateViewer) {
    const bool trickle = GetParam() == Flood::Mode::trickle;
    test::raiseFileLimit(4 * kFlood);
    test::Xvfb xvfb("1024x768");
    test::HostOptions o;
    o.display = xvfb.display();
    o.password = kPassword;
    o.port = test::freePort();
    HostProcess host(o);
    ASSERT_TRUE(host.waitLine("Paylaşım açık. ID: ")) << host.output();
    std::this_thread::sleep_for(200ms);
    const int idleThreads = host.threads();
    const int idleFds = host.descriptors();

    Sampler sampler(host);
    Flood flood(o.port, GetParam());
    const auto floodStart = Clock::now();
    flood.start(std::chrono::duration_cast<std::chrono::milliseconds>(kFloodFor));

    // The legitimate viewer tries as a person would: again when thrown out.
    int attempts = 0;
    std::unique_ptr<TestViewer> viewer;
    const auto loginStart = Clock::now();
    while (Clock::now() - loginStart < 20s) {
        ++attempts;
        try {
            auto v = TestViewer::direct(o.port);
            if (v->login(kPassword, 20) == TestViewer::Outcome::accepted) {
                viewer = std::move(v);
                break;
            }
        } catch (const ConnectionError&) {
        }
        std::this_thread::sleep_for(50ms);
    }
    const auto loginTook = Clock::now() - loginStart;
    ASSERT_TRUE(viewer) << "kept out for " << attempts << " attempts\n" << host.output();
    EXPECT_TRUE(viewer->waitFor(Msg::frame, 10s)) << "admitted but no frame during the flood";

    flood.join();
    const auto f = flood.figures();
    std::this_thread::sleep_for(200ms);
    sampler.stop();

    int rotations = 0;
    for (const auto& l : host.lines())
        if (l == "Çok sayıda hatalı deneme: şifre yenilendi.") ++rotations;
    using ms = std::chrono::milliseconds;
    std::printf(
        "figure: %s flood of %d: legitimate login %lld ms (%d attempts, began %lld ms after the flood); "
        "host peak threads %d (idle %d), peak descriptors %d (idle %d, limit 1024); "
        "connections issued %d, taken by the host %d, closed by the host %d, refused %d, still open %d; "
        "longest held after the hello %lld ms; password rotations (one per 5 failed attempts) %d\n",
        trickle ? "trickling (1 byte / 600 ms, up to 31)" : "silent", kFlood,
        static_cast<long long>(std::chrono::duration_cast<ms>(loginTook).count()), attempts,
        static_cast<long long>(std::chrono::duration_cast<ms>(loginStart - floodStart).count()),
        sampler.maxThreads(), idleThreads, sampler.maxDescriptors(), idleFds, f.issued, f.taken, f.closedByHost,
        f.refused, f.openAtEnd, static_cast<long long>(std::chrono::duration_cast<ms>(f.longestHeld).count()), rotations);

    ASSERT_TRUE(host.running()) << host.output();
    EXPECT_GT(f.taken, 0);
    EXPECT_EQ(f.heldPastDeadline, 0) << "the host kept handshakes open past the deadline";
    // Bounded by the intake's places, not by the flood's 1000 connections.
    EXPECT_LE(sampler.maxThreads(), idleThreads + kIntakeThreads + kExitingAtMost + 8);
    EXPECT_LT(sampler.maxDescriptors(), 1000);

    // The session still works after the flood, and the host settles back to
    // what it held when idle once the viewer leaves (connections that the
    // kernel completes late, from retransmissions, still arrive for a while).
    viewer->send(Msg::resolution);
    EXPECT_TRUE(viewer->waitFor(Msg::resolutionAck, 5s));
    viewer->send(Msg::bye);
    EXPECT_TRUE(viewer->waitEnded(5s));
    const auto settleEnd = Clock::now() + 40s;
    while ((host.threads() > idleThreads || host.descriptors() > idleFds) && Clock::now() < settleEnd)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(host.threads(), idleThreads);
    EXPECT_LE(host.descriptors(), idleFds) << describeDescriptors(host.pid());
    EXPECT_EQ(host.stop(), 0) << host.output();
}

INSTANTIATE_TEST_SUITE_P(Floods, HostFloodTest, ::testing::Values(Flood::Mode::silent, Flood::Mode::trickle),
                         [](const auto& info) { return info.param == Flood::Mode::silent ? "Silent" : "Trickling"; });

}  // namespace
