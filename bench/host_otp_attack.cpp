// Guessing the one-time password at the highest rate the host allows, from
// eight direct addresses and eight more through the real morvask-relay at
// once, while a viewer who has the password read out before the attack
// tries ten times (by default) directly and ten times through the relay.
//
// The host is the real sharing engine (on a private Xvfb), its relay slots
// keyed (a machine key made for the run), so that the relay tells it each
// viewer's address. Guessers: four per address (127.0.0.11-18 directly,
// 127.0.0.21-28 through the relay), each connecting, sending a random
// 32-byte proof after the hello and hanging up 50 ms later (so that the
// failures' delays do not slow them), again and again. The visitor comes
// from 127.0.0.2 (directly) and 127.0.0.3 (through the relay) with the
// one-time password shown before the attack began; the approval question
// is answered "no", so a try counts when it reaches the question.
//
// It prints the evaluated wrong attempts (the host's record of them) per
// hour and the chance of a hit that follows (one in a million each), next
// to the bound of the rule (10 at once, then one every 4 s: 910 an hour);
// the replacements of the password; the visitor's tries and how long they
// took to reach the question, next to the same measured before the attack
// (the reference). Figures only.
//
// Usage: morvask_bench_host_otp_attack [seconds of attack, default 180]
//                                      [visitor's tries on each route, default 10]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/broadcast.h"
#include "host/sharing_engine.h"
#include "net/listener.h"
#include "platform/dispatch.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_host_ui.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

using namespace morvask;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kId = "123456789";
constexpr const char* kOneTime = "305918";
constexpr int kPerAddress = 4;

std::atomic<long> evaluated{0};   // wrong attempts the host evaluated
std::atomic<long> proofs{0};      // proofs the guessers sent

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void pump(Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
}

// One guesser: from `source`, to `port` (through the relay: "VIEW <id>"
// first), a random proof after the hello, hang up, again.
void guess(const std::string& source, int port, bool viaRelay, const std::atomic<bool>& stop) {
    std::mt19937 rng(std::random_device{}());
    while (!stop) {
        std::unique_ptr<test::TcpClient> c;
        try {
            c = std::make_unique<test::TcpClient>(port, source);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (viaRelay) {
            c->send(std::string("VIEW ") + kId + "\n");
            const auto line = c->readLine(2s);
            if (!line || *line != "OK\n") {
                c.reset();
                std::this_thread::sleep_for(20ms);
                continue;
            }
        }
        if (c->read(36, 2s).size() != 36) continue;
        std::string proof(32, '\0');
        for (auto& b : proof) b = static_cast<char>(rng());
        if (c->send(proof)) ++proofs;
        c->quiet(50ms);
    }
}

struct Try {
    bool reached = false;
    double seconds = 0;
    std::string how;
};

// The visitor: the one-time password read out before the attack, the
// question answered "no".
Try visit(bool viaRelay, int hostPort, int relayPort) {
    Try t;
    const auto t0 = Clock::now();
    try {
        auto v = viaRelay ? test::TestViewer::viaRelayFrom("127.0.0.3", relayPort, kId, 5)
                          : test::TestViewer::directFrom("127.0.0.2", hostPort, 5);
        const auto outcome = v->login(kOneTime, 30);
        t.seconds = seconds(Clock::now() - t0);
        t.reached = outcome == test::TestViewer::Outcome::denied;
        if (!t.reached)
            t.how = outcome == test::TestViewer::Outcome::closed ? "closed before the question" : "wrong password";
    } catch (const std::exception& e) {
        t.how = e.what();
    }
    return t;
}

std::string summary(const std::vector<Try>& tries, const char* route) {
    std::vector<double> times;
    std::string failures;
    for (const auto& t : tries) {
        if (t.reached)
            times.push_back(t.seconds);
        else
            failures += std::string(failures.empty() ? "" : "; ") + t.how;
    }
    std::sort(times.begin(), times.end());
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: reached the question in %zu of %zu tries (median %.2f s, most %.2f s)", route,
                  times.size(), tries.size(), times.empty() ? -1.0 : times[times.size() / 2],
                  times.empty() ? -1.0 : times.back());
    return std::string(buf) + (failures.empty() ? "" : "; failed: " + failures);
}

}  // namespace

int main(int argc, char** argv) {
    const double attackSeconds = argc > 1 ? std::max(20.0, std::atof(argv[1])) : 180.0;
    const auto attack = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(attackSeconds));
    const int tries = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 100) : 10;

    std::optional<test::RelayProcess> relay;
    try {
        relay.emplace(std::vector<std::string>{}, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::string home = (std::filesystem::temp_directory_path() / "morvask-bench-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 1;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
    ::setenv("MORVASK_RELAY", ("127.0.0.1:" + std::to_string(relay->port())).c_str(), 1);
    test::Xvfb xvfb("800x600");
    test::ScopedDisplay scoped(xvfb.display());
    int qargc = 1;
    char name[] = "bench";
    char* qargv[] = {name, nullptr};
    QCoreApplication app(qargc, qargv);

    auto state = std::make_shared<SharingState>();
    state->relayId.set(kId);
    state->oneTimePassword.set(kOneTime);
    state->unattendedPassword.set(std::string("uzun-ve-gizli-şifre"));
    auto ui = std::make_shared<test::ScriptedHostUi>();
    ThreadOwner threads;
    SharingOptions options;
    options.threads = &threads;
    options.port = [] {
        Listener probe;
        probe.start(0);
        const int p = probe.port();
        probe.stop();
        return p;
    }();
    options.unattendedEnabled = [] { return true; };
    options.machineKey = [] { return MachineKey::generate(); };
    options.attemptLogSink = [](const std::string& line) {
        if (line.find("hatalı şifre denemesi") != std::string::npos) ++evaluated;
    };
    auto engine = SharingEngine::create(state, ui, makeQtDispatch(), nullptr, options);
    engine->toggleShare();
    if (!state->sharing || !relay->waitFor("claimed " + std::string(kId), 1, 20s)) {
        std::fprintf(stderr, "sharing did not start with a claimed ID at the relay:\n%s", relay->log().c_str());
        return 1;
    }
    pump(2s);

    // The reference: the visitor before any attack.
    const Try quietDirect = visit(false, options.port, relay->port());
    const Try quietRelay = visit(true, options.port, relay->port());
    std::printf("before the attack: directly %.3f s, through the relay %.3f s to the question\n", quietDirect.seconds,
                quietRelay.seconds);
    if (!quietDirect.reached || !quietRelay.reached) std::printf("  (%s / %s)\n", quietDirect.how.c_str(), quietRelay.how.c_str());

    std::atomic<bool> stop{false};
    std::vector<std::thread> guessers;
    for (int a = 0; a < 8; ++a)
        for (int i = 0; i < kPerAddress; ++i) {
            guessers.emplace_back(guess, "127.0.0." + std::to_string(11 + a), options.port, false, std::cref(stop));
            guessers.emplace_back(guess, "127.0.0." + std::to_string(21 + a), relay->port(), true, std::cref(stop));
        }
    const long evaluated0 = evaluated;
    const auto start = Clock::now();
    std::vector<Try> direct(static_cast<std::size_t>(tries)), throughRelay(static_cast<std::size_t>(tries));
    std::thread visitor([&] {
        for (int i = 0; i < tries; ++i) {
            // Spread over the attack, the first after half a share of it.
            std::this_thread::sleep_until(start + attack * (2 * i + 1) / (2 * tries));
            direct[static_cast<std::size_t>(i)] = visit(false, options.port, relay->port());
            throughRelay[static_cast<std::size_t>(i)] = visit(true, options.port, relay->port());
        }
    });
    pump(attack);
    visitor.join();
    const double took = seconds(Clock::now() - start);
    stop = true;
    for (auto& g : guessers) g.join();
    const long wrong = evaluated - evaluated0;

    // At this pace after the first burst, plus the burst once.
    const double perHour = options.evaluationBurst +
                           std::max(0.0, double(wrong - options.evaluationBurst)) * 3600.0 / took;
    const double boundHour = options.evaluationBurst + 3600.0 / (options.evaluationInterval.count() / 1000.0);
    const double boundDay = options.evaluationBurst + 86400.0 / (options.evaluationInterval.count() / 1000.0);
    std::printf("attack of %.0f s: guessers sent %.1f proofs/s; the host evaluated %ld wrong attempts (%.0f in an hour at "
                "this pace, the first burst included; the rule's bound %.0f an hour, %.0f a day)\n",
                took, proofs / took, wrong, perHour, boundHour, boundDay);
    const double perDay = options.evaluationBurst + (perHour - options.evaluationBurst) * 24;
    std::printf("chance of a hit: %.3f %% in an hour at this pace (bound %.3f %%), %.2f %% in a day (bound %.2f %%)\n",
                perHour * 1e-4, boundHour * 1e-4, perDay * 1e-4, boundDay * 1e-4);
    std::printf("password replaced %zu times during the attack (after the tenth minute of failures at the earliest)\n",
                ui->passwords().size());
    std::printf("%s\n%s\n", summary(direct, "directly").c_str(), summary(throughRelay, "through the relay").c_str());
    std::printf("turns granted %llu, refused %llu (the queue of all sources)\n",
                static_cast<unsigned long long>(engine->queue().granted()),
                static_cast<unsigned long long>(engine->queue().refused()));

    engine->stopShare();
    pump(500ms);
    engine->broadcast().waitEnd(10s);
    threads.close();
    threads.waitAll(30s);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
