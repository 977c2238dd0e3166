// Password guessing against a sharing host: how many failed attempts per
// second the host evaluates with 1, 8 and 64 guessers at once, and what that
// does to the frame rate of a viewer who is already connected; first with
// the guessers connecting straight to the host, then through the real
// morvask-relay.
//
// The host is the real sharing engine on a private Xvfb of 1280 × 720 whose
// screen changes all the time (coloured rectangles drawn with Xlib 30 times
// a second), with the one-time and the unattended password both candidates,
// as in morvask-host. One admitted viewer (direct, on 127.0.0.1) counts the
// frames it receives. Each guesser loops: connect, read the hello, send a
// random 32-byte proof, wait until the host closes.
//
// Through the relay the engine's six relay slots are parked at a
// morvask-relay started for the run, and each guesser first sends
// "VIEW <id>" and reads the relay's line. The relay joins at most a few
// viewers of one source address with one ID's hosts at once; a guesser it
// refuses ("ERR too many viewers", or "OFFLINE" while every slot is taken)
// counts the refusal, waits 20 ms and asks again.
//
// Two penalty settings: "none" closes a failed attempt at once, so the figure
// is the rate at which the host can evaluate proofs at all; "real" is the
// program's own delay (1 s per failed attempt so far, at most 30 s), counted
// from a fresh failure count at the start of each level; with it also
// guessers that do not wait for the close. "Descriptors held" is the most
// descriptors open at once above the count with the viewer connected and
// nobody guessing: the host's ends of connections in intake or waiting for
// their delay (including those a previous level left), and the guessers'
// own open connections (and, through the relay, their relay connections).
// "Closed after" is how long a guesser that waits for the close waited
// after its proof (the median), which shows whether the delay is served.
//
// Every level also times a login with the right password from another
// address (127.0.0.2) halfway through: the budget of evaluated attempts is
// per source address, so the guessers' budget is not the visitor's. Through
// the relay there are two such visitors: one straight to the host, and one
// through the relay (also from 127.0.0.2) from a quarter of the level on,
// trying once a second until admitted. Everything through the relay shares
// one budget, so that one competes with the guessers for it.
//
// Usage: morvask_bench_host_guessing [seconds per measurement, default 8] [direct|relay|both]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "channel/secure_channel.h"
#include "core/msg.h"
#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "net/listener.h"
#include "platform/dispatch.h"
#include "tests/support/proc_stats.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Failed attempts the host evaluated, counted from its record of them (the
// failure count itself starts again at every admitted viewer).
std::atomic<long> evaluatedFails{0};
// Attempts the host closed without evaluating them (beyond the budget), from
// its summary lines ("N deneme değerlendirilmeden kapatıldı", at most one a
// second, so the count lags by up to a second).
// Also only when the next refusal comes: a level's last ones may be counted
// with the next level.
std::atomic<long> refusedByBudget{0};

constexpr const char* kUnattended = "uzun-ve-gizli-şifre";
constexpr const char* kId = "123456789";

// Where the guessers go: straight to the host's port, or to the relay's
// with "VIEW <id>" first.
struct Target {
    int port = 0;
    bool viaRelay = false;
};

// What the guessers of one level saw, apart from the host's own count.
struct GuessStats {
    std::atomic<long> proofs{0};
    std::mutex m;
    std::map<std::string, long> relayRefusals;  // the relay's line when it was not "OK"
    std::vector<double> closedAfter;            // seconds from the proof to the close (patient guessers)
};

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Pumps the user-interface loop (where the engine posts its displays) for d.
void pump(Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
}

class NullUi : public HostUi {
public:
    void setStatus(const HostStatus&) override {}
    void alert(const HostAlert&) override {}
    bool askApproval(const ApprovalQuestion&) override { return false; }
    void showDisplay(const HostDisplay&) override {}
    void setShareButton(bool) override {}
    void showPassword(const std::string&) override {}
    std::optional<std::string> chooseFileToSend() override { return std::nullopt; }
};

// Coloured rectangles all over the screen, 30 times a second.
class Painter {
public:
    explicit Painter(const std::string& display) : t_([this, display] { run(display); }) {}
    ~Painter() {
        stop_ = true;
        t_.join();
    }

private:
    void run(const std::string& name) {
        Display* d = XOpenDisplay(name.c_str());
        if (!d) return;
        const Window root = DefaultRootWindow(d);
        GC gc = XCreateGC(d, root, 0, nullptr);
        std::mt19937 rng(1);
        const int W = DisplayWidth(d, 0), H = DisplayHeight(d, 0);
        while (!stop_) {
            for (int i = 0; i < 12; ++i) {
                XSetForeground(d, gc, rng() & 0xffffff);
                XFillRectangle(d, root, gc, int(rng() % (W - 160)), int(rng() % (H - 120)), 160, 120);
            }
            XSync(d, False);
            std::this_thread::sleep_for(33ms);
        }
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// One guesser: connect (through the relay: "VIEW <id>" and its "OK"),
// hello, a random proof, wait for the close; again. An impatient one waits
// only 50 ms, about as long as a right guess would take to be answered (the
// host's proof comes right after its key derivations), and then moves on.
void guess(Target target, bool patient, const std::atomic<bool>& stop, GuessStats& stats) {
    std::mt19937 rng(std::random_device{}());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(target.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buf[256];
    while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        // Waits for data or the end, looking at `stop` every 100 ms; the
        // bytes read (at most `most`), 0 at the end, -1 when stopped.
        auto readSome = [&](std::size_t most = sizeof buf) -> ssize_t {
            pollfd p{fd, POLLIN, 0};
            while (!stop) {
                if (::poll(&p, 1, 100) > 0) {
                    const ssize_t r = ::recv(fd, buf, std::min(most, sizeof buf), 0);
                    return r < 0 ? 0 : r;
                }
            }
            return -1;
        };
        if (target.viaRelay) {
            const std::string ask = std::string("VIEW ") + kId + "\n";
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            // The line byte by byte: the hello may follow in the same packet.
            std::string line;
            ssize_t r = 0;
            while (line.size() < 128 && (r = readSome(1)) == 1 && buf[0] != '\n') line += buf[0];
            if (r < 0) {
                ::close(fd);
                break;
            }
            if (r != 1 || line != "OK") {
                {
                    std::lock_guard g(stats.m);
                    ++stats.relayRefusals[r == 1 ? line : "(closed before a line)"];
                }
                ::close(fd);
                std::this_thread::sleep_for(20ms);
                continue;
            }
        }
        std::size_t got = 0;
        while (got < 36) {
            const ssize_t r = readSome(36 - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got >= 36) {
            std::uint8_t proof[32];
            for (auto& b : proof) b = static_cast<std::uint8_t>(rng());
            ::send(fd, proof, sizeof proof, MSG_NOSIGNAL);
            ++stats.proofs;
            if (patient) {
                const auto sent = Clock::now();
                ssize_t r;
                while ((r = readSome()) > 0) {
                }
                if (r == 0) {
                    std::lock_guard g(stats.m);
                    stats.closedAfter.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
                }
            } else {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 50);
            }
        }
        ::close(fd);
    }
}

// A login with the right password through the relay from 127.0.0.2, once a
// second from `from` until admitted or `until`: how long it took, how many
// tries, and how the others ended.
struct RelayVisit {
    double seconds = -1;  // -1: not admitted
    int tries = 0;
    std::map<std::string, int> failures;
};

RelayVisit visitThroughRelay(int relayPort, Clock::time_point from, Clock::time_point until) {
    RelayVisit v;
    std::this_thread::sleep_until(from);
    for (auto next = from; Clock::now() < until; next += 1s) {
        std::this_thread::sleep_until(next);
        ++v.tries;
        std::string how;
        try {
            auto viewer = test::TestViewer::viaRelayFrom("127.0.0.2", relayPort, kId, 5);
            switch (viewer->login(kUnattended, 10)) {
            case test::TestViewer::Outcome::accepted:
                v.seconds = std::chrono::duration<double>(Clock::now() - from).count();
                viewer->send(Msg::bye);
                return v;
            case test::TestViewer::Outcome::denied: how = "denied"; break;
            case test::TestViewer::Outcome::wrongPassword: how = "wrong password"; break;
            case test::TestViewer::Outcome::closed: how = "closed during the handshake"; break;
            }
        } catch (const std::exception& e) {
            how = e.what();
        }
        ++v.failures[how];
    }
    return v;
}

struct Measure {
    double attemptsPerSecond = 0;
    double proofsPerSecond = 0;  // proofs the guessers sent, evaluated or not
    double refusedPerSecond = 0;  // closed by the host without evaluation
    double framesPerSecond = 0;
    int peakHeld = 0;       // descriptors above the idle count, at most
    int peakDelayed = 0;    // connections the gate held for their delay, at most
    double closedAfter = -1;   // median seconds from a patient guesser's proof to the close; -1: none
    double legitSeconds = -1;  // a right login from 127.0.0.2 during the guessing; -1: refused
    std::string legitFailure;  // how it ended when refused
    std::map<std::string, long> relayRefusals;
    std::optional<RelayVisit> relayVisit;  // through the relay only
};

class Bench {
public:
    // relayPort 0: the guessers go straight to the host.
    Bench(int port, int relayPort, std::shared_ptr<SharingState> state, std::unique_ptr<test::TestViewer> viewer,
          std::function<int()> delayed)
        : port_(port), relayPort_(relayPort), state_(std::move(state)), viewer_(std::move(viewer)),
          delayed_(std::move(delayed)), counter_([this] {
              while (!stop_) {
                  if (viewer_->waitFor(Msg::frame, 200ms)) ++frames_;
              }
          }) {}
    ~Bench() {
        stop_ = true;
        counter_.join();
    }

    // Frames per second with no guesser.
    double quiet(Clock::duration d) {
        const long f0 = frames_;
        const auto t0 = Clock::now();
        pump(d);
        return (frames_ - f0) / std::chrono::duration<double>(Clock::now() - t0).count();
    }

    // Open descriptors with the viewer connected and nobody guessing.
    void takeBaseline() { idleFds_ = test::openDescriptors(0); }

    Measure withGuessers(int n, bool patient, Clock::duration d) {
        std::atomic<bool> stop{false};
        // Against the idle count, not the level's start: connections the
        // previous level left waiting for their delay are still held.
        const int fds0 = idleFds_;
        std::atomic<int> peak{0}, peakDelayed{0};
        std::thread sampler([&] {
            while (!stop) {
                peak = std::max(peak.load(), test::openDescriptors(0) - fds0);
                peakDelayed = std::max(peakDelayed.load(), delayed_());
                std::this_thread::sleep_for(50ms);
            }
        });
        GuessStats stats;
        const Target target{relayPort_ ? relayPort_ : port_, relayPort_ != 0};
        std::vector<std::thread> guessers;
        for (int i = 0; i < n; ++i) guessers.emplace_back([&] { guess(target, patient, stop, stats); });
        pump(std::min<Clock::duration>(1s, d));  // let the guessers get going
        const long f0 = frames_;
        const long fails0 = evaluatedFails.load();
        const long proofs0 = stats.proofs.load();
        const long refused0 = refusedByBudget.load();
        {
            std::lock_guard g(stats.m);
            stats.relayRefusals.clear();
            stats.closedAfter.clear();
        }
        const auto t0 = Clock::now();
        // Meanwhile a viewer from another address logs in with the right
        // password and leaves again.
        Measure m;
        std::thread visitor([&] {
            std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(d / 2));
            const auto l0 = Clock::now();
            try {
                auto v = test::TestViewer::directFrom("127.0.0.2", port_, 5);
                const auto outcome = v->login(kUnattended, 30);
                if (outcome == test::TestViewer::Outcome::accepted) {
                    m.legitSeconds = std::chrono::duration<double>(Clock::now() - l0).count();
                    v->send(Msg::bye);
                } else {
                    m.legitFailure = outcome == test::TestViewer::Outcome::closed ? "closed" : "refused";
                }
            } catch (const std::exception& e) {
                m.legitFailure = e.what();
            }
        });
        // Through the relay, also one that comes the way the guessers do.
        std::thread relayVisitor;
        if (relayPort_)
            relayVisitor = std::thread([&] {
                m.relayVisit = visitThroughRelay(relayPort_, t0 + std::chrono::duration_cast<Clock::duration>(d / 4),
                                                 t0 + d);
            });
        pump(d);
        visitor.join();
        if (relayVisitor.joinable()) relayVisitor.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        m.attemptsPerSecond = (evaluatedFails.load() - fails0) / secs;
        m.proofsPerSecond = (stats.proofs.load() - proofs0) / secs;
        m.refusedPerSecond = (refusedByBudget.load() - refused0) / secs;
        m.framesPerSecond = (frames_ - f0) / secs;
        stop = true;
        for (auto& t : guessers) t.join();
        sampler.join();
        m.peakHeld = peak;
        m.peakDelayed = peakDelayed;
        {
            std::lock_guard g(stats.m);
            m.relayRefusals = stats.relayRefusals;
            auto& c = stats.closedAfter;
            if (!c.empty()) {
                std::nth_element(c.begin(), c.begin() + c.size() / 2, c.end());
                m.closedAfter = c[c.size() / 2];
            }
        }
        pump(500ms);
        return m;
    }

private:
    const int port_;
    const int relayPort_;
    const std::shared_ptr<SharingState> state_;
    std::unique_ptr<test::TestViewer> viewer_;
    const std::function<int()> delayed_;
    int idleFds_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread counter_;
};

std::string refusalText(const std::map<std::string, long>& m) {
    std::string out;
    for (const auto& [line, n] : m) out += (out.empty() ? "" : ", ") + line + " " + std::to_string(n);
    return out.empty() ? "-" : out;
}

std::string relayVisitText(const std::optional<RelayVisit>& v) {
    if (!v) return "-";
    char buf[64];
    if (v->seconds >= 0)
        std::snprintf(buf, sizeof buf, "%.2f s, try %d", v->seconds, v->tries);
    else
        std::snprintf(buf, sizeof buf, "not admitted in %d tries", v->tries);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const std::string routes = argc > 2 ? argv[2] : "both";
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    // The relay first, from the main thread (the kernel ties it to this one).
    std::optional<test::RelayProcess> relay;
    try {
        if (routes != "direct") relay.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    std::string home = (std::filesystem::temp_directory_path() / "morvask-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    // No Secret Service: the relay slots park with the plain line, and the
    // user's keyring is left alone.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
    if (relay) ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay->port())).c_str(), 1);
    test::Xvfb xvfb("1280x720");
    test::ScopedDisplay scoped(xvfb.display());
    int qargc = 1;
    char name[] = "bench";
    char* qargv[] = {name, nullptr};
    QCoreApplication app(qargc, qargv);

    // What one candidate password costs the host.
    {
        auto dummy = std::make_shared<Sock>(-1);
        SecureChannel ch(dummy);
        const Bytes salt(16, 7);
        constexpr int kRounds = 10;
        double cpu = 1e9, wall = 1e9;  // the best of five batches
        for (int batch = 0; batch < 5; ++batch) {
            const double c0 = threadCpu();
            const auto t0 = Clock::now();
            for (int i = 0; i < kRounds; ++i) ch.derive("123456", salt);
            cpu = std::min(cpu, (threadCpu() - c0) / kRounds);
            wall = std::min(wall, std::chrono::duration<double>(Clock::now() - t0).count() / kRounds);
        }
        std::printf("key derivation: %.1f ms CPU (%.1f ms wall) per candidate password; "
                    "a failed attempt tries 2 candidates (one-time and unattended)\n",
                    cpu * 1e3, wall * 1e3);
        std::printf("one core's ceiling: %.1f failed attempts/s; this machine has %u cores\n\n", 1.0 / (2 * cpu),
                    std::thread::hardware_concurrency());
    }

    Painter painter(xvfb.display());
    auto dispatch = makeQtDispatch();

    struct Row {
        std::string route, penalty;
        int guessers;
        double before;
        Measure during;
    };
    std::vector<Row> rows;

    std::vector<bool> viaRelay;
    if (routes != "relay") viaRelay.push_back(false);
    if (relay) viaRelay.push_back(true);
    for (const bool throughRelay : viaRelay)
        for (const bool realPenalty : {false, true}) {
            Listener probe;
            probe.start(0);
            const int port = probe.port();
            probe.stop();

            ThreadOwner threads;  // this round's; joined at its end, after stopShare
            auto state = std::make_shared<SharingState>();
            state->relayId.set(kId);
            state->oneTimePassword.set("482915");
            state->unattendedPassword.set(std::string(kUnattended));
            SharingOptions options;
            options.port = port;
            options.relaySlots = throughRelay;
            options.canAskApproval = false;
            options.unattendedEnabled = [] { return true; };
            options.attemptLogSink = [](const std::string& line) {
                if (line.find("hatalı şifre denemesi") != std::string::npos) ++evaluatedFails;
                if (const auto at = line.find(" deneme değerlendirilmeden"); at != std::string::npos) {
                    const auto from = line.rfind(", ", at);
                    if (from != std::string::npos) refusedByBudget += std::atol(line.c_str() + from + 2);
                }
            };
            if (!realPenalty) options.penalty = [](std::shared_ptr<Sock>, std::chrono::seconds) {};  // closed at once
            const int parked0 = relay ? relay->count(std::string("parked ") + kId) : 0;
            options.threads = &threads;
            auto engine = SharingEngine::create(state, std::make_shared<NullUi>(), dispatch, nullptr, options);
            engine->toggleShare();
            if (!state->sharing) {
                std::fprintf(stderr, "cannot listen on port %d\n", port);
                return 1;
            }
            if (throughRelay && !relay->waitFor(std::string("parked ") + kId, parked0 + SharingState::relaySlots)) {
                std::fprintf(stderr, "the relay slots did not park:\n%s", relay->log().c_str());
                return 1;
            }
            auto viewer = test::TestViewer::direct(port);
            if (viewer->login(kUnattended) != test::TestViewer::Outcome::accepted) {
                std::fprintf(stderr, "the viewer was not admitted\n");
                return 1;
            }
            {
                Bench bench(port, throughRelay ? relay->port() : 0, state, std::move(viewer),
                            [engine] { return int(engine->gate().held()); });
                pump(std::min<Clock::duration>(1s, window));
                bench.takeBaseline();
                struct Level {
                    int guessers;
                    bool patient;
                    Clock::duration length;
                };
                std::vector<Level> levels{{1, true, window}, {8, true, window}, {64, true, window}};
                if (realPenalty) {
                    for (auto& l : levels) l.length = window * 2;
                    // Guessers that do not wait for the close: the delay no
                    // longer slows them, and every failed attempt's connection
                    // is held by the host until its delay is served.
                    levels.push_back({1, false, window * 2});
                    levels.push_back({8, false, window * 5});
                    levels.push_back({64, false, window * 2});
                }
                for (const auto& l : levels) {
                    std::ifstream loadavg("/proc/loadavg");
                    std::string load1;
                    loadavg >> load1;
                    const double before = bench.quiet(window / 2);
                    state->fails = 0;  // a fresh attacker each level
                    const Measure m = bench.withGuessers(l.guessers, l.patient, l.length);
                    const std::string route = throughRelay ? "relay" : "direct";
                    const std::string penalty =
                        std::string(realPenalty ? "real" : "none") + (l.patient ? "" : ", impatient guessers");
                    rows.push_back({route, penalty, l.guessers, before, m});
                    std::printf("(load %s) %-6s penalty %-4s %2d guessers: %7.2f failed attempts evaluated/s of %7.1f proofs "
                                "sent/s (%.1f/s refused unevaluated), closed %.2f s after the proof, viewer %5.1f frames/s (%5.1f before), up to "
                                "%d descriptors held, %d of them waiting for their delay, login from 127.0.0.2 %.2f s "
                                "%s",
                                load1.c_str(), route.c_str(), penalty.c_str(), l.guessers, m.attemptsPerSecond, m.proofsPerSecond, m.refusedPerSecond,
                                m.closedAfter, m.framesPerSecond, before, m.peakHeld, m.peakDelayed, m.legitSeconds,
                                m.legitFailure.c_str());
                    if (throughRelay)
                        std::printf("; through the relay from 127.0.0.2: %s %s; relay refused the guessers: %s",
                                    relayVisitText(m.relayVisit).c_str(),
                                    m.relayVisit ? refusalText({m.relayVisit->failures.begin(),
                                                                m.relayVisit->failures.end()})
                                                       .c_str()
                                                 : "",
                                    refusalText(m.relayRefusals).c_str());
                    std::printf("\n");
                    std::fflush(stdout);
                }
            }
            engine->stopShare();
            pump(500ms);
            engine->broadcast().waitEnd(10s);
        }

    std::printf("\n| route | penalty | guessers | failed attempts evaluated/s | proofs sent/s | closed after the proof "
                "(s, median) | viewer frames/s before | during | ratio | descriptors held (peak) | waiting for their "
                "delay (peak) | login from 127.0.0.2 (s) | through the relay from 127.0.0.2 |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %s | %d | %.2f | %.1f | %.2f | %.1f | %.1f | %.2f | %d | %d | %.2f | %s |\n",
                    r.route.c_str(), r.penalty.c_str(), r.guessers, r.during.attemptsPerSecond,
                    r.during.proofsPerSecond, r.during.closedAfter, r.before, r.during.framesPerSecond,
                    r.before > 0 ? r.during.framesPerSecond / r.before : 0.0, r.during.peakHeld, r.during.peakDelayed,
                    r.during.legitSeconds, relayVisitText(r.during.relayVisit).c_str());
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
