// Password guessing against a sharing host: how many failed attempts per
// second the host evaluates with 1, 8 and 64 guessers at once, and what that
// does to the frame rate of a viewer who is already connected.
//
// The host is the real sharing engine on a private Xvfb of 1280 × 720 whose
// screen changes all the time (coloured rectangles drawn with Xlib 30 times
// a second), with the one-time and the unattended password both candidates,
// as in morvask-host. One admitted viewer on loopback counts the frames it
// receives. Each guesser loops: connect, read the hello, send a random
// 32-byte proof, wait until the host closes.
//
// Two penalty settings: "none" closes a failed attempt at once, so the figure
// is the rate at which the host can evaluate proofs at all; "real" is the
// program's own delay (1 s per failed attempt so far, at most 30 s), counted
// from a fresh failure count at the start of each level; with it also
// guessers that do not wait for the close. "Descriptors held" is the most
// descriptors open at once above the count with the viewer connected and
// nobody guessing: the host's ends of connections in intake or waiting for
// their delay (including those a previous level left), and the guessers'
// own open connections.
//
// Every level also times a login with the right password from another
// address (127.0.0.2) halfway through: the budget of evaluated attempts is
// per source address, so the guessers' budget is not the visitor's.
//
// Usage: morvask_bench_host_guessing [seconds per measurement, default 8]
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
#include <functional>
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
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Failed attempts the host evaluated, counted from its record of them (the
// failure count itself starts again at every admitted viewer).
std::atomic<long> evaluatedFails{0};

constexpr const char* kUnattended = "uzun-ve-gizli-şifre";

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
    void setStatus(const std::string&) override {}
    void alert(const std::string&, const std::string&) override {}
    bool askApproval(const std::string&, const std::string&) override { return false; }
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

int openDescriptors() {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// One guesser: connect, hello, a random proof, wait for the close; again. An
// impatient one waits only 50 ms, about as long as a right guess would take
// to be answered (the host's proof comes right after its key derivations),
// and then moves on.
void guess(int port, bool patient, const std::atomic<bool>& stop) {
    std::mt19937 rng(std::random_device{}());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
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
        // bytes read, 0 at the end, -1 when stopped.
        auto readSome = [&]() -> ssize_t {
            pollfd p{fd, POLLIN, 0};
            while (!stop) {
                if (::poll(&p, 1, 100) > 0) {
                    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                    return r < 0 ? 0 : r;
                }
            }
            return -1;
        };
        std::size_t got = 0;
        while (got < 36) {
            const ssize_t r = readSome();
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got >= 36) {
            std::uint8_t proof[32];
            for (auto& b : proof) b = static_cast<std::uint8_t>(rng());
            ::send(fd, proof, sizeof proof, MSG_NOSIGNAL);
            if (patient) {
                while (readSome() > 0) {
                }
            } else {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 50);
            }
        }
        ::close(fd);
    }
}

struct Measure {
    double attemptsPerSecond = 0;
    double framesPerSecond = 0;
    int peakHeld = 0;       // descriptors above the idle count, at most
    int peakDelayed = 0;    // connections the gate held for their delay, at most
    double legitSeconds = -1;  // a right login from 127.0.0.2 during the guessing; -1: refused
};

class Bench {
public:
    Bench(int port, std::shared_ptr<SharingState> state, std::unique_ptr<test::TestViewer> viewer,
          std::function<int()> delayed)
        : port_(port), state_(std::move(state)), viewer_(std::move(viewer)), delayed_(std::move(delayed)),
          counter_([this] {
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
    void takeBaseline() { idleFds_ = openDescriptors(); }

    Measure withGuessers(int n, bool patient, Clock::duration d) {
        std::atomic<bool> stop{false};
        // Against the idle count, not the level's start: connections the
        // previous level left waiting for their delay are still held.
        const int fds0 = idleFds_;
        std::atomic<int> peak{0}, peakDelayed{0};
        std::thread sampler([&] {
            while (!stop) {
                peak = std::max(peak.load(), openDescriptors() - fds0);
                peakDelayed = std::max(peakDelayed.load(), delayed_());
                std::this_thread::sleep_for(50ms);
            }
        });
        std::vector<std::thread> guessers;
        for (int i = 0; i < n; ++i) guessers.emplace_back([&] { guess(port_, patient, stop); });
        pump(1s);  // let the guessers get going
        const long f0 = frames_;
        const long fails0 = evaluatedFails.load();
        const auto t0 = Clock::now();
        // Meanwhile a viewer from another address logs in with the right
        // password and leaves again.
        double legit = -1;
        std::thread visitor([&] {
            std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(d / 2));
            const auto l0 = Clock::now();
            try {
                auto v = test::TestViewer::directFrom("127.0.0.2", port_);
                if (v->login(kUnattended, 30) == test::TestViewer::Outcome::accepted)
                    legit = std::chrono::duration<double>(Clock::now() - l0).count();
                v->send(Msg::bye);
            } catch (const std::exception&) {
            }
        });
        pump(d);
        visitor.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        Measure m;
        m.legitSeconds = legit;
        m.attemptsPerSecond = (evaluatedFails.load() - fails0) / secs;
        m.framesPerSecond = (frames_ - f0) / secs;
        stop = true;
        for (auto& t : guessers) t.join();
        sampler.join();
        m.peakHeld = peak;
        m.peakDelayed = peakDelayed;
        pump(500ms);
        return m;
    }

private:
    const int port_;
    const std::shared_ptr<SharingState> state_;
    std::unique_ptr<test::TestViewer> viewer_;
    const std::function<int()> delayed_;
    int idleFds_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
    std::thread counter_;
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

    std::string home = (std::filesystem::temp_directory_path() / "morvask-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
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
        std::string penalty;
        int guessers;
        double before;
        Measure during;
    };
    std::vector<Row> rows;

    for (const bool realPenalty : {false, true}) {
        Listener probe;
        probe.start(0);
        const int port = probe.port();
        probe.stop();

        auto state = std::make_shared<SharingState>();
        state->relayId.set("123456789");
        state->curPw.set("482915");
        state->unattPw.set(std::string(kUnattended));
        SharingOptions options;
        options.port = port;
        options.relaySlots = false;
        options.canAskApproval = false;
        options.unattendedEnabled = [] { return true; };
        options.attemptLogSink = [](const std::string& line) {
            if (line.find("hatalı şifre denemesi") != std::string::npos) ++evaluatedFails;
        };
        if (!realPenalty) options.penalty = [](std::shared_ptr<Sock>, std::chrono::seconds) {};  // closed at once
        auto engine = SharingEngine::create(state, std::make_shared<NullUi>(), dispatch, nullptr, options);
        engine->toggleShare();
        if (!state->sharing) {
            std::fprintf(stderr, "cannot listen on port %d\n", port);
            return 1;
        }
        auto viewer = test::TestViewer::direct(port);
        if (viewer->login(kUnattended) != test::TestViewer::Outcome::accepted) {
            std::fprintf(stderr, "the viewer was not admitted\n");
            return 1;
        }
        {
            Bench bench(port, state, std::move(viewer), [engine] { return int(engine->gate().held()); });
            pump(1s);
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
                levels.push_back({8, false, window * 5});
                levels.push_back({64, false, window * 2});
            }
            for (const auto& l : levels) {
                const double before = bench.quiet(window / 2);
                state->fails = 0;  // a fresh attacker each level
                const Measure m = bench.withGuessers(l.guessers, l.patient, l.length);
                const std::string penalty =
                    std::string(realPenalty ? "real" : "none") + (l.patient ? "" : ", impatient guessers");
                rows.push_back({penalty, l.guessers, before, m});
                std::printf("penalty %-4s  %2d guessers: %7.2f failed attempts evaluated/s, viewer %5.1f frames/s "
                            "(%5.1f before), up to %d descriptors held, %d of them waiting for their delay, "
                            "login from 127.0.0.2 %.2f s\n",
                            penalty.c_str(), l.guessers, m.attemptsPerSecond, m.framesPerSecond, before, m.peakHeld,
                            m.peakDelayed, m.legitSeconds);
                std::fflush(stdout);
            }
        }
        engine->stopShare();
        pump(500ms);
        waitBroadcastEnd(*state, 10s);
    }

    std::printf("\n| penalty | guessers | failed attempts evaluated/s | viewer frames/s before | during | ratio | "
                "descriptors held (peak) | waiting for their delay (peak) | login from 127.0.0.2 (s) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows)
        std::printf("| %s | %d | %.2f | %.1f | %.1f | %.2f | %d | %d | %.2f |\n", r.penalty.c_str(), r.guessers,
                    r.during.attemptsPerSecond, r.before, r.during.framesPerSecond,
                    r.before > 0 ? r.during.framesPerSecond / r.before : 0.0, r.during.peakHeld, r.during.peakDelayed,
                    r.during.legitSeconds);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
